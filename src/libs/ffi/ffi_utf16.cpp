/*
 * Converts text between UTF-8 and UTF-16, with different answers to bad input in each direction.
 * utf8_to_utf16 steps through the bytes with decode_at and always yields a string, while
 * utf16_to_utf8 gives up at the first unpaired surrogate.
 */
#include "libs/ffi/ffi_utf16.h"

#include <cstdint>

#include "lang/text_utf8.h"

namespace qv {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point starting at text[i] and its byte length; a malformed
// sequence gives U+FFFD for one byte.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
    const auto b0 = static_cast<std::uint8_t>(text[i]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF, so neither is
    // a lead byte. min is the smallest code point that needs this length.
    if (b0 >= 0xC2 && b0 <= 0xDF) length = 2, cp = b0 & 0x1F, min = 0x80;
    else if (b0 >= 0xE0 && b0 <= 0xEF) length = 3, cp = b0 & 0x0F, min = 0x800;
    else if (b0 >= 0xF0 && b0 <= 0xF4) length = 4, cp = b0 & 0x07, min = 0x10000;
    else return {kReplacement, 1};
    // Only one byte is consumed, so a text cut off after E2 82 yields two replacement characters.
    if (i + length > text.size()) return {kReplacement, 1};
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<std::uint8_t>(text[i + k]);
        if ((b & 0xC0) != 0x80) return {kReplacement, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), encoded surrogates, and values
    // such as F4 90 80 80 above the Unicode range.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
    return {cp, length};
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, length] = decode_at(text, i);
        i += length;
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            // U+1F600 becomes 0xF600 here; its upper bits give D83D and its lower ten bits DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        }
    }
    return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
            const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            append_utf8(out, cp);
            // The low surrogate was used above, so it must be skipped or the next round would
            // reject it as unpaired.
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

}  // namespace qv
