// Truthiness, numeric conversions, number syntax and binary operators.
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "lang/value.h"
#include "lang/ascii_case.h"

namespace qv {

namespace {

// Turns dynamic values into truth values, integers and doubles, applies the binary operators to
// them, and encodes and decodes Base64. The operators share one pattern: convert both operands
// through a strict or number-reading conversion, return that conversion's error as the result if
// it fails, then compute. Strict conversions reject strings, the lossy ones fall back to zero, and
// value_as_number reads trimmed text, which ordering and equality rely on. The two text parsers
// underlie the conversions that accept strings. Base64 stands apart except that its mode argument
// goes through the lossy integer conversion, and both decoders share one template.
std::string not_a_number(const Value& v) { return "value `" + value_to_string(v) + "` cannot be used as a number"; }
std::string not_an_integer(const Value& v) {
    return "value `" + value_to_string(v) + "` cannot be used as an integer for this operation";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decodes one UTF-8 scalar at text[i]; returns its length (1 for an
// invalid byte, which is then never white space).
std::size_t utf8_at(std::string_view text, std::size_t i, UChar32& out) {
    auto b = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
    // 11110xxx is 4. A stray continuation byte gets 0 and is reported as invalid, as is a sequence
    // cut off by the end of the text.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) {
        out = -1;
        return 1;
    }
    UChar32 cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) {
            out = -1;
            return 1;
        }
        // Each continuation byte adds six bits: E2 80 83 gives 0x2, then 0x80, then 0x2003. No
        // minimum is checked for the length, so C0 A0 comes out as 0x20.
        cp = (cp << 6) | (c & 0x3F);
    }
    out = cp;
    return len;
}

// Trims Unicode White_Space from both ends. Unlike lang/white_space.h, an
// overlong form of a white-space character (C0 A0 for a space) is white
// space too: this is how a text that is not UTF-8 converts to a number.
std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        UChar32 cp;
        std::size_t len = utf8_at(text, begin, cp);
        if (cp < 0 || !u_isUWhiteSpace(cp)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last scalar.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        UChar32 cp;
        std::size_t len = utf8_at(text, start, cp);
        // The scalar must end exactly at `end`. For the bytes 20 80 the step back lands on the
        // space, whose length is 1 and not 2, so trimming stops; without this test the stray 80
        // would be dropped together with the space.
        if (cp < 0 || start + len != end || !u_isUWhiteSpace(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Signed overflow is undefined in C++, so these three helpers compute on unsigned values, which
// wrap modulo 2^64, and cast back. INT64_MAX + 1 becomes INT64_MIN.
std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t wrap_mul(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

enum class Arith { Add, Sub, Mul };

// One float operand makes the whole operation float; otherwise both sides go through value_to_int,
// so true + true is 2. The left operand converts first, so its error wins when both are unusable.
// Strings fail here, which is why value_add deals with them before calling.
Result<Value> arithmetic(const Value& a, const Value& b, Arith op) {
    if (a.is_float() || b.is_float()) {
        auto x = value_to_float(a);
        if (!x) return fail(std::move(x).error());
        auto y = value_to_float(b);
        if (!y) return fail(std::move(y).error());
        switch (op) {
            case Arith::Add: return Value::number(*x + *y);
            case Arith::Sub: return Value::number(*x - *y);
            case Arith::Mul: return Value::number(*x * *y);
        }
    }
    auto x = value_to_int(a);
    if (!x) return fail(std::move(x).error());
    auto y = value_to_int(b);
    if (!y) return fail(std::move(y).error());
    switch (op) {
        case Arith::Add: return Value::integer(wrap_add(*x, *y));
        case Arith::Sub: return Value::integer(wrap_sub(*x, *y));
        case Arith::Mul: return Value::integer(wrap_mul(*x, *y));
    }
    // Each enumerator returns above; this only gives the function a value on the remaining path.
    return Value();
}

}  // namespace

// --- truthiness and conversions ---------------------------------------------

bool value_truthy(const Value& v) {
    switch (v.kind()) {
        case ValueKind::Null:
        case ValueKind::Empty: return false;
        case ValueKind::Int: return v.as_int() != 0;
        case ValueKind::Float: return v.as_float() != 0.0;  // NaN is truthy
        case ValueKind::Bool: return v.as_bool();
        // Only the length counts, so the strings "0" and "false" are truthy.
        case ValueKind::String: return !v.text().empty();
        case ValueKind::Bytes: return !v.as_bytes().data.empty();
        case ValueKind::Array: return !v.as_array().items.empty();
        case ValueKind::Object: return !v.as_object().map.empty();
        case ValueKind::Instance: return v.as_instance().has_members();
        default: return true;
    }
}

// Strict conversion: just integers, floats and booleans pass. A string fails even when it spells a
// number; callers that want text read as a number use value_as_number or value_to_float_lossy.
Result<double> value_to_float(const Value& v) {
    switch (v.kind()) {
        case ValueKind::Int: return static_cast<double>(v.as_int());
        case ValueKind::Float: return v.as_float();
        case ValueKind::Bool: return v.as_bool() ? 1.0 : 0.0;
        default: return fail(not_a_number(v));
    }
}

Result<std::int64_t> value_to_int(const Value& v) {
    switch (v.kind()) {
        case ValueKind::Int: return v.as_int();
        case ValueKind::Float: return float_to_int_saturating(v.as_float());
        case ValueKind::Bool: return std::int64_t{v.as_bool() ? 1 : 0};
        default: return fail(not_an_integer(v));
    }
}

// Never fails: text that does not parse, and kinds with no numeric meaning, give 0. Text is not
// trimmed here, so " 5" gives 0 while value_as_number reads it as 5.
double value_to_float_lossy(const Value& v) {
    switch (v.kind()) {
        case ValueKind::Int: return static_cast<double>(v.as_int());
        case ValueKind::Float: return v.as_float();
        case ValueKind::Bool: return v.as_bool() ? 1.0 : 0.0;
        case ValueKind::String: return parse_float_text(v.text()).value_or(0.0);
        default: return 0.0;
    }
}

std::int64_t value_to_int_lossy(const Value& v) {
    switch (v.kind()) {
        case ValueKind::Int: return v.as_int();
        case ValueKind::Float: return float_to_int_saturating(v.as_float());
        case ValueKind::Bool: return v.as_bool() ? 1 : 0;
        // Integer syntax only: "12" gives 12, but "12.5" and text beyond the 64-bit range give 0
        // instead of a truncated or clamped number.
        case ValueKind::String: return parse_integer_text(v.text()).value_or(0);
        default: return 0;
    }
}

// The conversion behind value_compare_op and value_equals. An empty result means the value has no
// number, which the first turns into an error and the second into "not equal".
std::optional<double> value_as_number(const Value& v) {
    switch (v.kind()) {
        case ValueKind::Int: return static_cast<double>(v.as_int());
        case ValueKind::Float: return v.as_float();
        case ValueKind::Bool: return v.as_bool() ? 1.0 : 0.0;
        case ValueKind::String: {
            std::string_view t = trim_white_space(v.text());
            // Empty or all-blank text counts as zero. The parser would reject it, so this has to
            // come first.
            if (t.empty()) return 0.0;
            return parse_float_text(t);
        }
        default: return std::nullopt;
    }
}

Value value_to_number(const Value& v) {
    switch (v.kind()) {
        case ValueKind::Int:
        case ValueKind::Float: return v;
        case ValueKind::Bool: return Value::integer(v.as_bool() ? 1 : 0);
        case ValueKind::String:
            // Integer syntax is tried first so that "42" stays an integer. Text such as "4.5", or
            // "9223372036854775808", which is one past the integer range, fails there and is read
            // as a float. Text that is neither gives null, and so does text with surrounding
            // blanks.
            if (auto i = parse_integer_text(v.text())) return Value::integer(*i);
            if (auto d = parse_float_text(v.text())) return Value::number(*d);
            return Value::null();
        default: return Value::null();
    }
}

// --- number syntax -------------------------------------------------------------

std::optional<std::int64_t> parse_integer_text(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // Requiring a digit right after the one optional sign rejects "", "+" and "+-5". It also
    // guarantees that `text` is not empty when its first character is read below.
    if (digits.empty() || !is_digit(digits[0])) return std::nullopt;
    // from_chars takes "-" but not "+"; a "+" is dropped and was checked above.
    std::string_view parse = text[0] == '+' ? digits : text;
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), out);
    // The whole text must be consumed, so "12a" fails, and a value outside the 64-bit range fails
    // too instead of being clamped.
    if (ec != std::errc() || end != parse.data() + parse.size()) return std::nullopt;
    return out;
}

// The grammar is checked by hand before from_chars runs, so only the spellings accepted here get
// through. The sign is taken off first and applied at the end, which also makes "-0" a negative
// zero.
std::optional<double> parse_float_text(std::string_view text) {
    bool negative = false;
    std::string_view body = text;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (ascii_equals_ignoring_case(body, "inf") || ascii_equals_ignoring_case(body, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (ascii_equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

    // digits [. digits] [e [sign] digits], at least one mantissa digit.
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
    }
    // Rejects "." and ".e5" while still allowing "5." and ".5".
    if (int_digits + frac_digits == 0) return std::nullopt;
    std::int64_t exponent = 0;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
        std::size_t exp_digits = 0;
        while (i < body.size() && is_digit(body[i])) {
            // Digits stop accumulating once the exponent reaches 100000, so it never exceeds
            // 999999 and cannot overflow however long the text is. The remaining digits are still
            // consumed, as the syntax check needs them to be.
            if (exponent < 100000) exponent = exponent * 10 + (body[i] - '0');
            ++i, ++exp_digits;
        }
        // An exponent marker needs at least one digit, so "1e" and "1e+" are not numbers.
        if (exp_digits == 0) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    // Anything left over, including a trailing blank, makes the text invalid; callers that accept
    // blanks trim first.
    if (i != body.size()) return std::nullopt;

    double out = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), out, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: the nearest is infinity or zero.
        // The magnitude is the count of significant integer digits plus the
        // exponent (or minus the leading fraction zeros).
        std::size_t k = 0;
        while (k < int_digits && body[k] == '0') ++k;
        std::int64_t magnitude = static_cast<std::int64_t>(int_digits - k) + exponent;
        // For "1e400" the magnitude is 1 + 400 = 401, giving infinity; for "1e-400" it is 1 - 400
        // = -399, giving zero.
        out = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != body.data() + body.size()) {
        return std::nullopt;
    }
    return negative ? -out : out;
}

// --- binary operators ------------------------------------------------------------

Result<Value> value_add(const Value& a, const Value& b) {
    if (auto fast = value_add_fast(a, b)) return *fast;
    if (a.is_string() && b.is_string()) return Value::string(StringObject::append(a.text_object(), b.text_object()));
    // One string operand is enough to turn addition into concatenation, with the left text first.
    // This must come before arithmetic(), which would reject the string.
    if (a.is_string() || b.is_string()) {
        std::string out;
        value_append_string(out, a);
        value_append_string(out, b);
        return Value::string(out);
    }
    return arithmetic(a, b, Arith::Add);
}

Result<Value> value_sub(const Value& a, const Value& b) {
    if (auto fast = value_sub_fast(a, b)) return *fast;
    return arithmetic(a, b, Arith::Sub);
}

Result<Value> value_mul(const Value& a, const Value& b) {
    if (auto fast = value_mul_fast(a, b)) return *fast;
    return arithmetic(a, b, Arith::Mul);
}

// The result is computed as a double even for two integers, so 7 / 2 is 3.5. The divisor is
// converted and tested first: with a zero divisor the error is "division by zero" even if the left
// operand is not a number. Negative zero compares equal to 0.0 and is refused too.
Result<Value> value_div(const Value& a, const Value& b) {
    auto y = value_to_float(b);
    if (!y) return fail(std::move(y).error());
    if (*y == 0.0) return fail("division by zero");
    auto x = value_to_float(a);
    if (!x) return fail(std::move(x).error());
    return Value::number(*x / *y);
}

// Uses integer remainder unless one operand is a float. In both branches the result takes the sign
// of the left operand: -7 mod 3 is -1, and -7.5 mod 2.0 is -1.5. As in value_div, the divisor is
// checked before the left operand.
Result<Value> value_mod(const Value& a, const Value& b) {
    if (!a.is_float() && !b.is_float()) {
        auto y = value_to_int(b);
        if (!y) return fail(std::move(y).error());
        if (*y == 0) return fail("modulo by zero");
        auto x = value_to_int(a);
        if (!x) return fail(std::move(x).error());
        if (*y == -1) return Value::integer(0);  // INT64_MIN % -1 would trap
        return Value::integer(*x % *y);
    }
    auto y = value_to_float(b);
    if (!y) return fail(std::move(y).error());
    if (*y == 0.0) return fail("modulo by zero");
    auto x = value_to_float(a);
    if (!x) return fail(std::move(x).error());
    return Value::number(std::fmod(*x, *y));
}

Result<Value> value_int_bitop(const Value& a, const Value& b, std::string_view op) {
    auto x = value_to_int(a);
    if (!x) return fail(std::move(x).error());
    auto y = value_to_int(b);
    if (!y) return fail(std::move(y).error());
    auto ux = static_cast<std::uint64_t>(*x);
    // Shifting a 64-bit value by 64 or more is undefined, so only the low six bits of the count
    // are kept: 65 shifts by 1 and -1 shifts by 63.
    unsigned shift = static_cast<unsigned>(static_cast<std::uint64_t>(*y) & 63u);
    if (op == "&") return Value::integer(*x & *y);
    if (op == "|") return Value::integer(*x | *y);
    if (op == "^") return Value::integer(*x ^ *y);
    // The left shift works on the unsigned copy and is cast back, so bits may move into the sign:
    // 1 << 63 is INT64_MIN.
    if (op == "<<") return Value::integer(static_cast<std::int64_t>(ux << shift));
    if (op == ">>") return Value::integer(*x >> shift);  // arithmetic in C++20
    return fail("unknown integer operator " + std::string(op));
}

// Ordering is numeric even between two strings: "10" < "9" is false because 10 is not below 9.
// Text that is not a number is an error, not a false result. With a NaN operand all four operators
// give false.
Result<Value> value_compare_op(const Value& a, const Value& b, std::string_view op) {
    auto x = value_as_number(a);
    if (!x) return fail(not_a_number(a));
    auto y = value_as_number(b);
    if (!y) return fail(not_a_number(b));
    if (op == "<") return Value::boolean(*x < *y);
    if (op == "<=") return Value::boolean(*x <= *y);
    if (op == ">") return Value::boolean(*x > *y);
    if (op == ">=") return Value::boolean(*x >= *y);
    return fail("unknown comparison operator " + std::string(op));
}

bool value_equals(const Value& a, const Value& b) {
    if (value_structural_equal(a, b)) return true;
    // Two strings or two booleans are settled by the structural comparison alone. Without this,
    // "1" and "1.0" would match through their numbers, as the integer 1 and "1.0" do.
    if ((a.is_bool() && b.is_bool()) || (a.is_string() && b.is_string())) return false;
    auto x = value_as_number(a);
    if (!x) return false;
    auto y = value_as_number(b);
    // A right operand with no number makes the values unequal; unlike value_compare_op, nothing
    // here reports an error.
    return y && *x == *y;
}

std::string unsupported_binary_operator_message(std::string_view token_kind_name) {
    return "The VM does not support the binary operator " + std::string(token_kind_name);
}

// --- Base64 ----------------------------------------------------------------------

namespace {

// A symbol's position is its 6-bit value. symbol_value computes the inverse from character ranges,
// so the two must change together.
constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool url_safe(Base64Variant v) { return v == Base64Variant::UrlSafe || v == Base64Variant::UrlSafeNoPad; }
bool padded(Base64Variant v) { return v == Base64Variant::Standard || v == Base64Variant::UrlSafe; }

int symbol_value(char c, bool url) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
}

std::string symbol_error(std::string_view what, std::size_t offset, char c) {
    // The symbol is printed as its byte value from 0 to 255, so a line break at offset 4 reads
    // "10, offset 4.". The cast keeps bytes above 127 from printing as negative numbers.
    return std::string(what) + " " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
           std::to_string(offset) + ".";
}

}  // namespace

// A missing mode means the standard padded form, and so does a number outside 1 to 3 or text that
// is not an integer, since the lossy conversion gives 0 for it. The string "2" works like the
// number 2.
Base64Variant base64_engine_for_mode(const Value* mode) {
    if (!mode) return Base64Variant::Standard;
    switch (value_to_int_lossy(*mode)) {
        case 1: return Base64Variant::StandardNoPad;
        case 2: return Base64Variant::UrlSafe;
        case 3: return Base64Variant::UrlSafeNoPad;
        default: return Base64Variant::Standard;
    }
}

std::string base64_encode(std::string_view bytes, Base64Variant variant) {
    const char* alphabet = url_safe(variant) ? kUrlAlphabet : kStandardAlphabet;
    const std::size_t whole = bytes.size() / 3;
    const std::size_t rest = bytes.size() - whole * 3;
    // The string is created at its final size and filled with '=', so padding never has to be
    // written. Five bytes give 4 + 4 characters with padding, or 4 + 3 without, as two leftover
    // bytes need three symbols.
    std::string out(whole * 4 + (rest == 0 ? 0 : padded(variant) ? 4 : rest + 1), '=');
    auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    char* to = out.data();
    for (std::size_t i = 0; i < whole * 3; i += 3, to += 4) {
        const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        to[0] = alphabet[n >> 18 & 63];
        to[1] = alphabet[n >> 12 & 63];
        to[2] = alphabet[n >> 6 & 63];
        to[3] = alphabet[n & 63];
    }
    if (rest > 0) {
        const std::size_t i = whole * 3;
        // Leftover bytes are placed at the top of the 24-bit group with zeros below. The single
        // byte 4D gives 19 and 16, which is "TQ", followed by "==" in the padded variants.
        const std::uint32_t n = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        to[0] = alphabet[n >> 18 & 63];
        to[1] = alphabet[n >> 12 & 63];
        if (rest == 2) to[2] = alphabet[n >> 6 & 63];
    }
    return out;
}

namespace {

// Decodes in the order a streaming decoder meets the faults: every quad but
// the last symbol by symbol, then the last one with its padding, then the
// unused low bits of its last symbol. The error is the decoder's text.
template <class Out>
std::optional<std::string> decode_into(std::string_view text, Base64Variant variant, Out& out) {
    // Works for both output types by casting to their element type. On failure `out` may already
    // hold decoded bytes, so a caller must discard it, as both wrappers do.
    const bool url = url_safe(variant);
    const std::size_t n = text.size();
    const std::size_t rem = n % 4;
    // A lone trailing symbol that is not one (a line break, say) is named
    // before anything else.
    if (rem == 1 && text[n - 1] != '=' && symbol_value(text[n - 1], url) < 0)
        return symbol_error("Invalid symbol", n - 1, text[n - 1]);
    // The last quad may carry padding; every one before it must be whole.
    const std::size_t body = n == 0 ? 0 : n - (rem == 0 ? 4 : rem);
    out.reserve(body / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t acc = 0;
        for (std::size_t k = i; k < i + 4; ++k) {
            const int v = symbol_value(text[k], url);
            // An '=' has no symbol value, so padding before the last quad is reported here as an
            // invalid symbol.
            if (v < 0) return symbol_error("Invalid symbol", k, text[k]);
            acc = acc << 6 | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<typename Out::value_type>(acc >> 16 & 0xFF));
        out.push_back(static_cast<typename Out::value_type>(acc >> 8 & 0xFF));
        out.push_back(static_cast<typename Out::value_type>(acc & 0xFF));
    }
    std::uint32_t morsels[4] = {};
    std::size_t count = 0, pads = 0, first_pad = 0;
    char last = 0;
    for (std::size_t k = body; k < n; ++k) {
        const char c = text[k];
        if (c == '=') {
            // Padding may only follow two or three symbols of the quad.
            if (k - body < 2) return symbol_error("Invalid symbol", k, c);
            if (pads++ == 0) first_pad = k;
            continue;
        }
        // A symbol after padding is blamed on the first '=': "TQ=A" reports byte 61 at offset 2,
        // not the A.
        if (pads > 0) return symbol_error("Invalid symbol", first_pad, '=');
        const int v = symbol_value(c, url);
        if (v < 0) return symbol_error("Invalid symbol", k, c);
        last = c;
        morsels[count++] = static_cast<std::uint32_t>(v);
    }
    // A group with a single symbol holds just 6 bits, less than a byte. "TWFuT" fails with length
    // 5. Empty input passes and decodes to nothing.
    if (n > 0 && count < 2) return "Invalid input length: " + std::to_string(body + count);
    // Padded variants need the last quad filled to four, so "TQ" fails for them; the unpadded
    // variants refuse any '=', so "TQ==" fails there.
    if (padded(variant) ? (count + pads) % 4 != 0 : pads > 0) return "Invalid padding";
    // Two, three or four symbols complete 1, 2 or 3 bytes.
    const std::size_t tail_bytes = count * 6 / 8;
    // Symbols are packed from the top bit down, so finished bytes sit at the high end and unused
    // bits right below them. "TQ" gives 4D000000, one byte and zeros; "TR" gives 4D100000, whose
    // extra bit makes the check below report symbol 82 at offset 1.
    const std::uint32_t bits = morsels[0] << 26 | morsels[1] << 20 | morsels[2] << 14 | morsels[3] << 8;
    // Bits of the last symbol beyond the bytes it completes must be zero.
    if (count > 0 && (bits & (~std::uint32_t{0} >> (tail_bytes * 8))) != 0)
        return symbol_error("Invalid last symbol", body + count - 1, last);
    for (std::size_t b = 0; b < tail_bytes; ++b)
        out.push_back(static_cast<typename Out::value_type>(bits >> (24 - 8 * b) & 0xFF));
    return std::nullopt;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text, Base64Variant variant) {
    std::string out;
    if (auto error = decode_into(text, variant, out)) return fail(std::move(*error));
    return out;
}

Result<std::vector<std::uint8_t>> base64_decode_bytes(std::string_view text, Base64Variant variant) {
    std::vector<std::uint8_t> out;
    if (auto error = decode_into(text, variant, out)) return fail(std::move(*error));
    return out;
}

}  // namespace qv
