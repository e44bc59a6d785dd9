// The byte-length ceiling and the conversions that obey it.
#include "vm/bytes_support.h"

#include <unicode/utf8.h>

#include <charconv>
#include <cstdlib>
#include <optional>

#include "vm/environment_read.h"

namespace qv {
namespace {

constexpr std::string_view kLimitVariable = "QV_BYTES_LIMIT";

std::string_view trim_ascii_space(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(kSpace);
    // Text made only of spaces has to leave here, because substr would throw if given npos as its
    // start.
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Unsigned decimal with an optional leading "+"; none on overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    // from_chars accepts no plus sign, so it is removed first. A lone "+" leaves an empty text,
    // which counts as no number.
    if (s.starts_with('+')) s.remove_prefix(1);
    std::uint64_t n = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

}  // namespace

bool utf8_is_valid(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::int64_t length = static_cast<std::int64_t>(text.size());
    std::int64_t i = 0;
    // ASCII bytes are stepped over without decoding. For the others U8_NEXT moves i past the
    // sequence itself and makes c negative when the sequence is malformed or cut off by the end.
    // An empty text is valid.
    while (i < length) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

// A null pointer means unset and gives the default, but a variable set to blank text is an error,
// as nothing is left after trimming. " +4096 " gives 4096, and "0" parses but fails the range
// test.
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

// The static is initialised under the language's own lock, so threads racing to the first call
// still cause a single read.
Result<std::uint64_t> bytes_limit_config() {
    // Read once; later changes of the environment are not seen.
    static const Result<std::uint64_t> kept = [] {
        const auto raw = environment_setting(kLimitVariable);
        return bytes_limit_from_setting(raw ? &*raw : nullptr);
    }();
    return kept;
}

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
    return value_bytes_from(std::move(bytes));
}

// For String and Bytes the view points into `value`, which must then outlive the result. For Array
// and the default kinds the view owns a new buffer.
Result<ByteView> value_to_byte_vec(const Value& value, std::string_view name) {
    switch (value.kind()) {
        case ValueKind::Null:
        case ValueKind::Empty: return ByteView();
        case ValueKind::String: {
            if (auto ok = bytes_check_limit(value.text().size(), name); !ok) return fail(std::move(ok).error());
            return ByteView::borrowed(text_as_bytes(value.text()));
        }
        // Made under the limit already.
        case ValueKind::Bytes: return ByteView::borrowed(value.as_bytes().data);
        case ValueKind::Array: {
            const auto& items = value.as_array().items;
            // One item makes one byte, so the item count can be checked before any memory is
            // reserved.
            if (auto ok = bytes_check_limit(items.size(), name); !ok) return fail(std::move(ok).error());
            std::vector<std::uint8_t> out;
            out.reserve(items.size());
            for (const Value& item : items) {
                const std::int64_t n = value_to_int_lossy(item);
                // An item out of range fails the whole conversion: 256 is refused, not wrapped to
                // 0.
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
            // The text is local to this case, so its bytes are copied; a borrowed view would
            // dangle on return.
            return ByteView::owned(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        }
    }
}

// No limit is tested here, although the result is longer than its input: 3 bytes become 4
// characters.
std::string bytes_to_base64(std::span<const std::uint8_t> bytes, const Value* mode) {
    return base64_encode(bytes_as_text(bytes), base64_engine_for_mode(mode));
}

}  // namespace qv
