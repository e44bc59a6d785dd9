// The byte-length ceiling and the conversions that obey it.
#include "libs/bytes/bytes_support.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cstdlib>
#include <optional>

namespace qv {
namespace {

// Converts script values, Base64 text and hexadecimal text into raw bytes under a single
// process-wide length limit. The limit is parsed from the environment on first use and kept,
// whether it is a number or an error, and bytes_check_limit compares lengths with it. Value
// conversion goes through value_to_byte_vec, which lends the storage of strings and byte strings
// and builds a vector for other kinds. The Base64 functions share one variant selection, and both
// decoders check the size of their result before handing it out.
constexpr std::string_view kLimitVariable = "QV_BYTES_LIMIT";

// The empty view on all-space input matters: find_first_not_of then gives npos, which substr would
// reject by throwing.
std::string_view trim_ascii_space(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Unsigned decimal with an optional leading "+"; none on overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    // from_chars accepts no plus sign, so one is removed here; "++5" still fails on the second.
    if (s.starts_with('+')) s.remove_prefix(1);
    std::uint64_t n = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The end test refuses trailing text: "12abc" parses as 12 but stops at the "a", so it yields
    // none.
    if (s.empty() || error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

}  // namespace

// A null pointer means the variable is unset and gives the default. Otherwise the text must be
// UTF-8 before it may be quoted in a message, then an integer, then within range; " +4096 " passes
// as 4096, while "0" parses but fails the range test.
Result<std::uint64_t> bytes_limit_from_setting(const std::string* raw) {
    if (!raw) return kBytesLimitDefault;
    const std::string name(kLimitVariable);
    if (!utf8_is_valid(*raw)) return fail("failed to read " + name + ": environment variable was not valid unicode");
    auto n = parse_unsigned(trim_ascii_space(*raw));
    if (!n) return fail(name + " must be an integer, currently `" + *raw + "`");
    if (*n < 1 || *n > kBytesLimitMax)
        return fail(name + " must be between 1..=" + std::to_string(kBytesLimitMax) + ", currently " +
                    std::to_string(*n));
    return *n;
}

Result<std::uint64_t> bytes_limit_config() {
    // Read once; later changes of the environment are not seen.
    static const Result<std::uint64_t> kept = [] {
        // Seam: scripts' environment overrides (the QV module) are not
        // consulted yet; the process environment is.
        const char* value = std::getenv(kLimitVariable.data());
        // Unset and blank differ: an unset variable selects the default, while a blank one goes on
        // to parsing and fails as not an integer.
        if (!value) return bytes_limit_from_setting(nullptr);
        const std::string raw(value);
        return bytes_limit_from_setting(&raw);
    }();
    // Callers get a copy, so the kept result stays unchanged for later calls.
    return kept;
}

// An unusable setting fails the check for every length, even 0, because the limit's error is
// returned before any comparison. A length equal to the limit passes.
Result<void> bytes_check_limit(std::uint64_t length, std::string_view name) {
    auto limit = bytes_limit_config();
    if (!limit) return fail(limit.error());
    if (length > *limit)
        return fail(std::string(name) + ": byte length " + std::to_string(length) + " exceeds QV_BYTES_LIMIT " +
                    std::to_string(*limit));
    return {};
}

Result<Value> value_from_byte_vec(std::vector<std::uint8_t> bytes) {
    if (auto ok = bytes_check_limit(bytes.size(), "bytes"); !ok) return fail(std::move(ok).error());
    // The vector is moved on, so the checked buffer is not copied at this step.
    return value_bytes_from(std::move(bytes));
}

// The result may point into `value`, so a caller must keep that value alive and unchanged while it
// uses a borrowed view. `name` serves the error messages and has no effect on the bytes.
Result<ByteView> value_to_byte_vec(const Value& value, std::string_view name) {
    switch (value.kind()) {
        case ValueKind::Null:
        case ValueKind::Empty: return ByteView();
        case ValueKind::String: {
            // The size counts UTF-8 bytes, not characters.
            if (auto ok = bytes_check_limit(value.text().size(), name); !ok) return fail(std::move(ok).error());
            return ByteView::borrowed(text_as_bytes(value.text()));
        }
        // Made under the limit already.
        case ValueKind::Bytes: return ByteView::borrowed(value.as_bytes().data);
        case ValueKind::Array: {
            const auto& items = value.as_array().items;
            // One element becomes one byte, so the element count is the final length and can be
            // checked before memory is reserved.
            if (auto ok = bytes_check_limit(items.size(), name); !ok) return fail(std::move(ok).error());
            std::vector<std::uint8_t> out;
            out.reserve(items.size());
            for (const Value& item : items) {
                const std::int64_t n = value_to_int_lossy(item);
                // The test runs on the full 64-bit number, since the narrowing cast below would
                // turn 256 into 0. The first element out of range ends the conversion and the
                // bytes gathered so far are dropped.
                if (n < 0 || n > 255)
                    return fail(std::string(name) + ": invalid byte `" + std::to_string(n) + "`");
                out.push_back(static_cast<std::uint8_t>(n));
            }
            return ByteView::owned(std::move(out));
        }
        default: {
            const std::string text = value_to_string(value);
            if (auto ok = bytes_check_limit(text.size(), name); !ok) return fail(std::move(ok).error());
            const auto bytes = text_as_bytes(text);
            // `text` ends with this block, so its bytes must be copied into an owned view; a
            // borrowed one would dangle.
            return ByteView::owned(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        }
    }
}

Result<std::vector<std::uint8_t>> value_to_bytes_checked(const Value& value, std::string_view name) {
    auto view = value_to_byte_vec(value, name);
    if (!view) return fail(std::move(view).error());
    // take() needs an rvalue: it moves an owned vector out and copies borrowed bytes, so the
    // result no longer depends on `value`.
    return std::move(*view).take();
}

Base64Variant base64_variant_select(const Value* mode) {
    if (!mode) return Base64Variant::Standard;
    // Text is matched by name and never reaches the number switch, so the text "2" selects
    // Standard here while the number 2 selects UrlSafe.
    if (mode->is_string()) {
        const std::string_view name = mode->text();
        if (name == "standard_no_pad" || name == "no_pad") return Base64Variant::StandardNoPad;
        if (name == "url_safe") return Base64Variant::UrlSafe;
        if (name == "url_safe_no_pad") return Base64Variant::UrlSafeNoPad;
        return Base64Variant::Standard;
    }
    switch (value_to_int_lossy(*mode)) {
        case 1: return Base64Variant::StandardNoPad;
        case 2: return Base64Variant::UrlSafe;
        case 3: return Base64Variant::UrlSafeNoPad;
        default: return Base64Variant::Standard;
    }
}

std::string bytes_to_base64(std::span<const std::uint8_t> bytes, const Value* mode) {
    return base64_encode(bytes_as_text(bytes), base64_variant_select(mode));
}

Result<std::vector<std::uint8_t>> bytes_from_base64(std::string_view text, const Value* mode) {
    auto decoded = base64_decode_bytes(text, base64_variant_select(mode));
    if (!decoded) return fail("bytes: base64 decoding failed: " + decoded.error());
    // Checked after decoding: the text's length says little about the result's.
    if (auto ok = bytes_check_limit(decoded->size(), "bytes"); !ok) return fail(std::move(ok).error());
    return std::move(decoded).value();
}

Result<std::vector<std::uint8_t>> bytes_from_base64_named(std::string_view text,
                                                          std::optional<std::string_view> variant) {
    if (!variant) return bytes_from_base64(text, nullptr);
    // The named Value lives until the call returns, which is as long as the pointer to it is
    // needed.
    const Value name = Value::string(*variant);
    return bytes_from_base64(text, &name);
}

// Works in two passes: the first keeps the digits and drops separators and white space wherever
// they stand, the second joins digits in pairs. Separators may therefore split a pair: "4-8 6:9"
// becomes "4869" and then the bytes 0x48 and 0x69.
Result<std::vector<std::uint8_t>> bytes_from_hex(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::string digits;
    std::int64_t i = 0;
    while (i < length) {
        const std::int64_t start = i;
        UChar32 c;
        // Advances `i` past a whole code point and sets `c` negative for ill-formed UTF-8; `start`
        // keeps the beginning so that the error can quote the full character.
        U8_NEXT(s, i, length, c);
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
            digits += static_cast<char>(c);
            continue;
        }
        if (c == ',' || c == '-' || c == ':' || c == '_') continue;
        if (c >= 0 && u_isUWhiteSpace(c)) continue;
        // Named as written; a byte that is no UTF-8 shows as U+FFFD.
        const std::string shown = c < 0 ? std::string("\xEF\xBF\xBD")
                                        : std::string(text.substr(static_cast<std::size_t>(start),
                                                                  static_cast<std::size_t>(i - start)));
        return fail("bytes: invalid hex character `" + shown + "`");
    }
    // Parity is judged on the digits alone, so "a:b" is one byte and "abc" is refused. The pair
    // loop below relies on it when it reads digits[k + 1].
    if (digits.size() % 2 != 0) return fail("bytes: hex length must be even");
    if (auto ok = bytes_check_limit(digits.size() / 2, "bytes"); !ok) return fail(std::move(ok).error());
    auto nibble = [](char d) {
        // Relies on the ASCII order of digits, capitals and small letters, and on the first pass
        // having let nothing else through. For "4f" the halves are 4 and 15, giving 4 << 4 | 15 =
        // 79.
        if (d <= '9') return d - '0';
        if (d <= 'F') return d - 'A' + 10;
        return d - 'a' + 10;
    };
    std::vector<std::uint8_t> out;
    out.reserve(digits.size() / 2);
    for (std::size_t k = 0; k < digits.size(); k += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(digits[k]) << 4 | nibble(digits[k + 1])));
    return out;
}

}  // namespace qv
