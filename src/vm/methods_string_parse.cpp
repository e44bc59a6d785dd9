// String methods that read a value out of the text: an integer in a radix,
// a list of byte words, a JSON document.
#include <cstdint>

#include "lang/utf8_valid.h"
#include "vm/iterators.h"
#include "vm/methods_string_internal.h"
#include "vm/methods_string_json.h"

namespace qv::string_methods {
namespace {

// Only the low 32 bits of the radix argument count; none outside 2..36.
std::optional<unsigned> radix_arg(const Args& args) {
    const auto radix = static_cast<std::uint32_t>(arg_int(args, 0, 10));
    if (radix < 2 || radix > 36) return std::nullopt;
    return radix;
}

unsigned digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A' + 10);
    return 99;
}

}  // namespace

Value parse_radix_int(std::string_view text, const Args& args) {
    const auto radix = radix_arg(args);
    if (!radix) return Value::null();
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return Value::null();
    // The magnitude may reach 2^63 for a negative number.
    const std::uint64_t max = negative ? std::uint64_t{1} << 63 : INT64_MAX;
    std::uint64_t magnitude = 0;
    for (char c : text) {
        const unsigned d = digit_value(c);
        if (d >= *radix) return Value::null();
        if (magnitude > (max - d) / *radix) return Value::null();
        magnitude = magnitude * *radix + d;
    }
    if (negative) return Value::integer(static_cast<std::int64_t>(0 - magnitude));
    return Value::integer(static_cast<std::int64_t>(magnitude));
}

Value parse_radix_str(std::string_view text, const Args& args) {
    const auto radix = radix_arg(args);
    if (!radix) return Value::null();
    std::string bytes;
    RadixWordCursor cursor{text, *radix};
    while (auto byte = radix_byte_words_next(cursor)) bytes += static_cast<char>(*byte);
    if (!utf8_is_valid(bytes)) return Value::null();
    return Value::string(bytes);
}

Value parse_json(std::string_view text) {
    auto value = json_text_to_value(text);
    return value ? std::move(*value) : Value::null();
}

}  // namespace qv::string_methods
