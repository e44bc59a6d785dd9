// JSON between the page and the main script's machine: call arguments into
// script values, and a returned value back into JSON.
#pragma once

#include <boost/json/value.hpp>

#include "app/state/vm_call.h"
#include "lang/value.h"

namespace qv {

// null -> Null, true/false -> Bool, an integer within the signed 64-bit
// range -> Int, every other number -> Float, string -> String, array ->
// Array, object -> Object with its keys in ascending byte order.
Value bridge_json_to_value(const boost::json::value& json);

// The value written as JSON and read back, objects with their keys in
// ascending byte order; "QV return value cannot be converted to JSON: {}"
// when the text does not read back.
VmReply value_to_json_reply(const Value& value);

}  // namespace qv
