// Truthiness, numeric conversions, number syntax and the binary operators.
// Operators return Result<Value> whose error is the operation's message.
// Included by value.h; include that instead.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "lang/value.h"

namespace qv {

// --- truthiness and conversions ---------------------------------------------

bool value_truthy(const Value& v);

// Strict conversions of arithmetic. Errors: "value `{}` cannot be used as a
// number" / "value `{}` cannot be used as an integer for this operation".
Result<double> value_to_float(const Value& v);
Result<std::int64_t> value_to_int(const Value& v);

// Lenient conversions for optional numeric arguments; never fail.
double value_to_float_lossy(const Value& v);
std::int64_t value_to_int_lossy(const Value& v);

// The number a comparison or `==` sees (strings trimmed, "" is 0).
std::optional<double> value_as_number(const Value& v);

// The global `number`.
Value value_to_number(const Value& v);

// Double to integer: truncation toward zero, saturating, NaN gives 0.
inline std::int64_t float_to_int_saturating(double d) noexcept {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d < -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(d);
}

// --- number syntax -------------------------------------------------------------
// Integer text: optional sign, one or more decimal digits, fits 64 bits.
std::optional<std::int64_t> parse_integer_text(std::string_view text);
// Floating-point text: optional sign, digits with optional fraction ("1",
// "1.", ".5") and optional exponent, or inf / infinity / nan in any case.
// No white space, separators or other bases.
std::optional<double> parse_float_text(std::string_view text);

// --- binary operators ------------------------------------------------------------

Result<Value> value_add(const Value& a, const Value& b);
Result<Value> value_sub(const Value& a, const Value& b);
Result<Value> value_mul(const Value& a, const Value& b);
Result<Value> value_div(const Value& a, const Value& b);
Result<Value> value_mod(const Value& a, const Value& b);
// op: "&", "|", "^", "<<" or ">>".
Result<Value> value_int_bitop(const Value& a, const Value& b, std::string_view op);
// op: "<", "<=", ">" or ">=".
Result<Value> value_compare_op(const Value& a, const Value& b, std::string_view op);
// `==` (`!=` is its negation).
bool value_equals(const Value& a, const Value& b);
// `&&`, `||`, `??`: a copy of the chosen operand.
inline Value value_and(const Value& a, const Value& b) { return value_truthy(a) ? b : a; }
inline Value value_or(const Value& a, const Value& b) { return value_truthy(a) ? a : b; }
inline Value value_coalesce(const Value& a, const Value& b) { return a.is_null_or_empty() ? b : a; }

// Message for an operator token the binary operation does not handle;
// `token_kind_name` is the token kind's name ("Power" for `**`).
std::string unsupported_binary_operator_message(std::string_view token_kind_name);

// Inline fast paths the dispatch loop can try first; they answer nothing
// when the general rule is needed.
inline std::optional<Value> value_add_fast(const Value& a, const Value& b) noexcept {
    if (a.is_int() && b.is_int())
        return Value::integer(static_cast<std::int64_t>(static_cast<std::uint64_t>(a.as_int()) +
                                                        static_cast<std::uint64_t>(b.as_int())));
    if (a.is_float() && b.is_float()) return Value::number(a.as_float() + b.as_float());
    return std::nullopt;
}
inline std::optional<Value> value_sub_fast(const Value& a, const Value& b) noexcept {
    if (a.is_int() && b.is_int())
        return Value::integer(static_cast<std::int64_t>(static_cast<std::uint64_t>(a.as_int()) -
                                                        static_cast<std::uint64_t>(b.as_int())));
    if (a.is_float() && b.is_float()) return Value::number(a.as_float() - b.as_float());
    return std::nullopt;
}
inline std::optional<Value> value_mul_fast(const Value& a, const Value& b) noexcept {
    if (a.is_int() && b.is_int())
        return Value::integer(static_cast<std::int64_t>(static_cast<std::uint64_t>(a.as_int()) *
                                                        static_cast<std::uint64_t>(b.as_int())));
    if (a.is_float() && b.is_float()) return Value::number(a.as_float() * b.as_float());
    return std::nullopt;
}
// Int/Int and Float/Float ordering; op as for value_compare_op.
inline std::optional<bool> value_less_fast(const Value& a, const Value& b) noexcept {
    if (a.is_int() && b.is_int())
        return static_cast<double>(a.as_int()) < static_cast<double>(b.as_int());
    if (a.is_float() && b.is_float()) return a.as_float() < b.as_float();
    return std::nullopt;
}

// --- Base64 ----------------------------------------------------------------------

enum class Base64Variant : std::uint8_t { Standard, StandardNoPad, UrlSafe, UrlSafeNoPad };

// The variant a Base64 method's optional mode argument selects (null: absent).
Base64Variant base64_engine_for_mode(const Value* mode);
std::string base64_encode(std::string_view bytes, Base64Variant variant);
// Decoding: padding required for the padded variants and refused for the
// others; non-zero trailing bits refused. The error is the decoder's text.
Result<std::string> base64_decode(std::string_view text, Base64Variant variant);
Result<std::vector<std::uint8_t>> base64_decode_bytes(std::string_view text, Base64Variant variant);

}  // namespace qv
