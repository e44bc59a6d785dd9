// The JSON text of a request's json body.
#pragma once

#include <string>

#include "lang/value.h"

namespace qv {

// Compact JSON: objects with their keys in ascending byte order, non-finite
// floats as null, Null and Empty as null, and every kind JSON has no form
// for as a string of its display text. Throws ValueDepthError for values
// nested too deep (a value holding itself among them) and ValueSizeError
// for a text too long.
std::string reqwest_value_to_json(const Value& v);

}  // namespace qv
