/*
 * Splits bytes into UTF-8 characters without ever failing, and encodes code points back to bytes.
 * The counting functions rest on one rule in utf8_char_length: a malformed or cut-off sequence
 * yields a character of one byte, and scanning resumes at the next byte. Nothing here keeps state
 * between calls.
 */
#include "lang/text_utf8.h"

#include <cstdint>
#include <cstring>

namespace qv {
namespace {

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Sequence length a lead byte announces; 1 for a byte that leads nothing.
constexpr std::size_t announced_length(unsigned char b) {
    return b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
}

}  // namespace

bool text_is_ascii(std::string_view text) noexcept {
    const char* p = text.data();
    std::size_t n = text.size();
    // Eight bytes at a time; memcpy keeps the load aligned-agnostic.
    while (n >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        // One set top bit among the eight bytes proves a non-ASCII byte, whatever the machine's
        // byte order.
        if (word & 0x8080808080808080ull) return false;
        p += 8;
        n -= 8;
    }
    for (; n; --n, ++p)
        if (static_cast<unsigned char>(*p) >= 0x80) return false;
    return true;
}

std::size_t utf8_char_length(std::string_view text, std::size_t offset) noexcept {
    const auto lead = static_cast<unsigned char>(text[offset]);
    const std::size_t n = announced_length(lead);
    // The bounds test comes before the loop, which would otherwise read past the end when a lead
    // byte stands last.
    if (n == 1 || offset + n > text.size()) return 1;
    for (std::size_t k = 1; k < n; ++k)
        if (!is_continuation(static_cast<unsigned char>(text[offset + k]))) return 1;
    return n;
}

std::size_t utf8_char_count(std::string_view text) noexcept {
    if (text_is_ascii(text)) return text.size();
    std::size_t count = 0;
    // The step is at least 1, so the loop ends on any input; C3 A9 FF counts as 2.
    for (std::size_t i = 0; i < text.size(); i += utf8_char_length(text, i)) ++count;
    return count;
}

void append_utf8(std::string& out, char32_t cp) {
    // The shortest form is chosen by range: U+00E9 is below 0x800, so it becomes 0xC0 | 3 and 0x80
    // | 0x29, the bytes C3 A9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool utf8_ends_whole(std::string_view text) noexcept {
    // Three bytes back is enough, since a lead byte four back already has the longest sequence
    // complete. For E2 82, the second step finds E2 announcing 3 bytes with only 2 present, so the
    // result is false.
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back)
        if (announced_length(static_cast<unsigned char>(text[text.size() - back])) > back) return false;
    return true;
}

}  // namespace qv
