// Text forms of values: display text, print text, compact JSON, plain
// scalars, hexadecimal bytes and the float format they all share.
// Included by value.h; include that instead.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "lang/value.h"

namespace qv {

// Display text: what concatenation, `string`, messages and keys show.
std::string value_to_string(const Value& v);
void value_append_string(std::string& out, const Value& v);

// Print text (`print`, `println`, `echo`): "empty" for Empty, else display text.
std::string value_display_text(const Value& v);

// Compact JSON text.
std::string value_to_json(const Value& v);
void value_append_json(std::string& out, const Value& v);
// A JSON string literal of `text` (quotes, escapes).
void json_append_quoted(std::string& out, std::string_view text);

// Plain scalar for database parameters: null, boolean, integer, double, text.
using Scalar = std::variant<std::monostate, bool, std::int64_t, double, std::string>;
Scalar value_to_scalar(const Value& v);

// Every byte as two lowercase hex digits, `separator` between bytes.
std::string bytes_to_hex(std::span<const std::uint8_t> bytes, std::string_view separator);

// Shortest round-trip digits in positional notation: 2.0 -> "2", 1e21 ->
// "1000000000000000000000", 1e-7 -> "0.0000001", "-0", "NaN", "inf", "-inf".
std::string format_float(double d);
void append_float(std::string& out, double d);

// "Y-m-d H:i:s" in the date's own UTC offset.
std::string date_default_text(const DateObject& date);

// Appends text with every ill-formed UTF-8 sequence replaced by U+FFFD (one
// replacement per maximal ill-formed subpart).
void append_utf8_lossy(std::string& out, std::string_view s);

}  // namespace qv
