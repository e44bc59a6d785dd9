// Temporary bodies until the real ones land.
#include "lang/value.h"
#include "lang/errors.h"

namespace qv {
// Answers the value, conversion, JSON and error functions with fixed results, whatever the
// arguments hold: mostly false, zero, nullopt, an empty string or a default Value. The functions
// that return a Result report success here, so a caller's error branch is not taken. A few do
// more: value_deep_copy hands back its argument, and the to_string members forward to the
// formatters below them. These are ordinary non-inline definitions, so a program can link only one
// of each; a body must leave this file once another linked file defines the same function.
bool value_truthy(const Value&) { return false; }
Result<double> value_to_float(const Value&) { return 0.0; }
Result<std::int64_t> value_to_int(const Value&) { return std::int64_t{0}; }
double value_to_float_lossy(const Value&) { return 0; }
std::int64_t value_to_int_lossy(const Value&) { return 0; }
std::optional<double> value_as_number(const Value&) { return std::nullopt; }
Value value_to_number(const Value&) { return Value(); }
std::optional<std::int64_t> parse_integer_text(std::string_view) { return std::nullopt; }
std::optional<double> parse_float_text(std::string_view) { return std::nullopt; }
Result<Value> value_add(const Value&, const Value&) { return Value(); }
Result<Value> value_sub(const Value&, const Value&) { return Value(); }
Result<Value> value_mul(const Value&, const Value&) { return Value(); }
Result<Value> value_div(const Value&, const Value&) { return Value(); }
Result<Value> value_mod(const Value&, const Value&) { return Value(); }
Result<Value> value_int_bitop(const Value&, const Value&, std::string_view) { return Value(); }
Result<Value> value_compare_op(const Value&, const Value&, std::string_view) { return Value(); }
bool value_equals(const Value&, const Value&) { return false; }
// The view becomes a std::string first, because a literal and a string_view cannot be joined with
// +.
std::string unsupported_binary_operator_message(std::string_view k) { return "The VM does not support the binary operator " + std::string(k); }
Base64Variant base64_engine_for_mode(const Value*) { return Base64Variant::Standard; }
std::string base64_encode(std::string_view, Base64Variant) { return {}; }
Result<std::string> base64_decode(std::string_view, Base64Variant) { return std::string(); }
std::string value_to_string(const Value&) { return {}; }
void value_append_string(std::string&, const Value&) {}
std::string value_display_text(const Value&) { return {}; }
std::string value_to_json(const Value&) { return {}; }
void value_append_json(std::string&, const Value&) {}
void json_append_quoted(std::string&, std::string_view) {}
Scalar value_to_scalar(const Value&) { return {}; }
std::string bytes_to_hex(std::span<const std::uint8_t>, std::string_view) { return {}; }
std::string format_float(double) { return {}; }
void append_float(std::string&, double) {}
std::string date_default_text(const DateObject&) { return {}; }
// The limit is spelled out in the text, so the message does not follow a change to kMaxValueDepth.
ValueDepthError::ValueDepthError() : std::runtime_error("value nesting exceeds 4096 levels") {}
bool value_structural_equal(const Value&, const Value&) { return false; }
Value value_deep_copy(const Value& v) { return v; }
bool value_reaches_container(const Value&, const Value&) { return false; }
std::uint64_t value_estimated_bytes(const Value&, VisitedSets&) { return 0; }
// Being weak, this body gives way at link time to a strong definition elsewhere, without the
// duplicate-symbol error its neighbours would cause.
[[gnu::weak]] std::uint64_t chunk_estimated_bytes(const HeapObject&) { return 0; }
// The member only forwards, so the wording is decided in one place, the free formatter.
std::string SyntaxError::to_string() const { return format_syntax_error(*this); }
std::string CompileError::to_string() const { return format_compile_error(*this); }
std::string RuntimeError::to_string() const { return format_vm_error(*this); }
std::string format_syntax_error(const SyntaxError&) { return {}; }
std::string format_compile_error(const CompileError&) { return {}; }
std::string format_vm_error(const RuntimeError&) { return {}; }
std::string error_source_excerpt(const Span&) { return {}; }
}  // namespace qv
