// Methods of Int and Float receivers. Integer arguments are read leniently;
// an unknown name answers Empty.
#include <charconv>
#include <cmath>

#include <unicode/utf8.h>

#include "vm/methods.h"

namespace qv {
namespace {

// Fraction digits beyond this are not written.
constexpr std::int64_t kMaxFractionDigits = 65535;

enum class NumberMethod { Unknown, Len, ToNumber, ToString, ToFixed, ToExponential, ToRadix, ToChar, IsInt, IsFloat, IsFinite };

NumberMethod number_method_named(std::string_view name) {
    switch (name.size()) {
        case 3: return name == "len" ? NumberMethod::Len : NumberMethod::Unknown;
        case 6: return name == "is_int" ? NumberMethod::IsInt : NumberMethod::Unknown;
        case 7: return name == "to_char" ? NumberMethod::ToChar : NumberMethod::Unknown;
        case 8:
            if (name == "to_fixed") return NumberMethod::ToFixed;
            if (name == "to_radix") return NumberMethod::ToRadix;
            if (name == "is_float") return NumberMethod::IsFloat;
            return NumberMethod::Unknown;
        case 9:
            if (name == "to_string") return NumberMethod::ToString;
            if (name == "to_number") return NumberMethod::ToNumber;
            if (name == "is_finite") return NumberMethod::IsFinite;
            return NumberMethod::Unknown;
        case 14: return name == "to_exponential" ? NumberMethod::ToExponential : NumberMethod::Unknown;
        default: return NumberMethod::Unknown;
    }
}

// The fraction-digit count of to_fixed / to_exponential: absent gives
// `absent`, zero or negative 0, at most kMaxFractionDigits.
int fraction_digits(const std::vector<Value>& args, std::int64_t absent) {
    std::int64_t n = args.empty() ? absent : value_to_int_lossy(args[0]);
    if (n < 0) n = 0;
    if (n > kMaxFractionDigits) n = kMaxFractionDigits;
    return static_cast<int>(n);
}

// NaN and the infinities read as they display.
std::optional<std::string> non_finite_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    return std::nullopt;
}

std::string to_fixed(double d, int digits) {
    if (auto special = non_finite_text(d)) return *special;
    // Sign, up to 309 integer digits, the point and the fraction.
    std::string out(static_cast<std::size_t>(digits) + 320, '\0');
    auto r = std::to_chars(out.data(), out.data() + out.size(), d, std::chars_format::fixed, digits);
    out.resize(static_cast<std::size_t>(r.ptr - out.data()));
    return out;
}

// One digit, the fraction, then "e" and the exponent without "+" or
// leading zeros: 12345.678 with 2 digits is "1.23e4".
std::string to_exponential(double d, int digits) {
    if (auto special = non_finite_text(d)) return *special;
    std::string out(static_cast<std::size_t>(digits) + 16, '\0');
    auto r = std::to_chars(out.data(), out.data() + out.size(), d, std::chars_format::scientific, digits);
    out.resize(static_cast<std::size_t>(r.ptr - out.data()));
    const std::size_t e = out.find('e');
    std::size_t digits_at = e + 1;
    const bool negative = out[digits_at] == '-';
    ++digits_at;  // to_chars always writes the sign of the exponent
    while (digits_at + 1 < out.size() && out[digits_at] == '0') ++digits_at;
    return out.substr(0, e + 1) + (negative ? "-" : "") + out.substr(digits_at);
}

std::string to_radix(std::int64_t n, std::int64_t radix) {
    if (radix != 2 && radix != 8 && radix != 16) return std::to_string(n);
    // Negative numbers show their two's complement bit pattern.
    char buffer[64];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::uint64_t>(n), static_cast<int>(radix));
    return std::string(buffer, r.ptr);
}

Value to_char(std::int64_t n) {
    const auto code = static_cast<std::uint32_t>(static_cast<std::uint64_t>(n));
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return Value::null();
    char utf8[U8_MAX_LENGTH];
    std::size_t len = 0;
    U8_APPEND_UNSAFE(utf8, len, code);
    return Value::string(std::string_view(utf8, len));
}

}  // namespace

bool number_has_method(std::string_view name) noexcept { return number_method_named(name) != NumberMethod::Unknown; }

CallResult number_method(Vm&, const Value& receiver, std::string_view name, std::vector<Value>& args,
                         std::uint64_t) {
    const bool is_float = receiver.is_float();
    switch (number_method_named(name)) {
        // The display text of a number is ASCII: bytes are characters.
        case NumberMethod::Len: return Value::integer(static_cast<std::int64_t>(value_to_string(receiver).size()));
        case NumberMethod::ToNumber: return value_to_number(receiver);
        case NumberMethod::ToString: return Value::string(value_to_string(receiver));
        case NumberMethod::ToFixed:
            return Value::string(to_fixed(value_to_float_lossy(receiver), fraction_digits(args, 0)));
        case NumberMethod::ToExponential:
            return Value::string(to_exponential(value_to_float_lossy(receiver), fraction_digits(args, 6)));
        case NumberMethod::ToRadix:
            return Value::string(to_radix(value_to_int_lossy(receiver), args.empty() ? 10 : value_to_int_lossy(args[0])));
        case NumberMethod::ToChar: return to_char(value_to_int_lossy(receiver));
        case NumberMethod::IsInt: {
            if (!is_float) return Value::boolean(true);
            const double d = receiver.as_float();
            return Value::boolean(std::isfinite(d) && std::trunc(d) == d);
        }
        case NumberMethod::IsFloat: return Value::boolean(is_float);
        case NumberMethod::IsFinite: return Value::boolean(!is_float || std::isfinite(receiver.as_float()));
        case NumberMethod::Unknown: break;
    }
    return Value::empty();
}

}  // namespace qv
