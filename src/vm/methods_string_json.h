// JSON text read straight into script values (no intermediate document).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "lang/value.h"
#include "lang/value_graph.h"

namespace qv {

// Arrays and objects nested deeper than this are refused: the depth to which
// values are shown and written as JSON, so every JSON text written reads back.
inline constexpr std::size_t kJsonMaxDepth = kMaxValueDepth;

// The value of a JSON text, or none when the text is not one JSON document
// (white space around it is allowed; comments, trailing commas and invalid
// UTF-8 are not). null -> Null, true/false -> Bool, an integer within the
// signed 64-bit range -> Int, every other number -> the nearest Float,
// string -> String, array -> a new Array, object -> a new Object whose keys
// are in ascending byte order, a key given twice keeping its last value.
std::optional<Value> json_text_to_value(std::string_view text);

}  // namespace qv
