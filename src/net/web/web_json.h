// The conversions the request path uses to carry `web.session` through the
// session as JSON, and to read members of a request Vm's `web` object.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lang/value.h"

namespace qv {

class Vm;

// JSON text of a value: object keys in ascending byte order, NaN and the
// infinities as null, kinds JSON has no form for as their display text.
std::string web_value_to_json(const Value& value);
// The value of a JSON text (objects with their keys in ascending order, an
// integer beyond the signed 64-bit range as the nearest Float); none when
// the text is not one JSON document.
std::optional<Value> web_json_to_value(std::string_view json);
// A copy of the member `name` of the Vm's global "web" when that is an
// Object; none when it is missing, of another kind, or has no such member.
std::optional<Value> web_global_member(const Vm& vm, std::string_view name);

}  // namespace qv
