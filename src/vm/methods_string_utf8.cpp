/*
 * Converts between character positions and byte offsets, and decodes single characters, by
 * stepping through the text with utf8_char_length. The position functions walk from the front
 * unless the text is all ASCII, where position and offset are equal. Decoding expects an offset
 * inside the text at which a character starts.
 */
#include "vm/methods_string_utf8.h"

#include <cstdint>
#include <cstring>

namespace qv {
namespace {

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }


}  // namespace

std::size_t utf8_char_offset(std::string_view text, std::size_t index) noexcept {
    if (text_is_ascii(text)) return index < text.size() ? index : text.size();
    std::size_t offset = 0;
    for (; index && offset < text.size(); --index) offset += utf8_char_length(text, offset);
    return offset;
}

std::string_view utf8_char_range(std::string_view text, std::size_t start, std::size_t end) noexcept {
    if (end <= start) return {};
    if (text_is_ascii(text)) {
        if (start >= text.size()) return {};
        return text.substr(start, end - start);
    }
    std::size_t from = 0;
    for (std::size_t i = 0; i < start && from < text.size(); ++i) from += utf8_char_length(text, from);
    // The second walk goes on from `from`, so the characters before the range are stepped over
    // once.
    std::size_t to = from;
    for (std::size_t i = start; i < end && to < text.size(); ++i) to += utf8_char_length(text, to);
    return text.substr(from, to - from);
}

char32_t utf8_char_code(std::string_view text, std::size_t offset) noexcept {
    const auto lead = static_cast<unsigned char>(text[offset]);
    if (lead < 0x80) return lead;
    const std::size_t n = utf8_char_length(text, offset);
    if (n == 1) return 0xFFFD;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. C3
    // A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    char32_t code = lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) code = code << 6 | (static_cast<unsigned char>(text[offset + k]) & 0x3F);
    // Indexed by sequence length: the lowest value that needs that many bytes. Anything below it
    // is an overlong form.
    constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kShortest[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0xFFFD;
    return code;
}

std::size_t utf8_char_start_before(std::string_view text, std::size_t end) noexcept {
    // A well-formed sequence ending at `end` is found by walking back over at
    // most three continuation bytes to its lead; otherwise the last byte
    // stands alone.
    std::size_t start = end - 1;
    for (std::size_t back = 0; back < 3 && start > 0 && is_continuation(static_cast<unsigned char>(text[start]));
         ++back)
        --start;
    // The sequence must end exactly at `end`. For "a" followed by a stray 0x80 the walk reaches
    // "a", whose length is 1 and not 2, so the stray byte is the last character.
    if (start != end - 1 && utf8_char_length(text, start) == end - start) return start;
    return end - 1;
}

}  // namespace qv
