// Character positions in UTF-8 text, for the string methods that count in
// characters (Unicode scalar values) rather than bytes.
//
// A lead byte followed by the right number of continuation bytes is one
// character; any other byte is a character of its own. This is the rule the
// for-in loop over a text follows, so a loop's indices and these positions
// agree, and every text has a definite length even when it is not valid
// UTF-8. Texts that are all ASCII are never decoded.
#pragma once

#include <cstddef>
#include <string_view>

#include "lang/text_utf8.h"

namespace qv {

// Byte offset where character `index` starts, or text.size() when the text
// has no more than `index` characters.
std::size_t utf8_char_offset(std::string_view text, std::size_t index) noexcept;

// The characters at positions [start, end); positions past the end are cut.
std::string_view utf8_char_range(std::string_view text, std::size_t start, std::size_t end) noexcept;

// The scalar value of the character at `offset`; U+FFFD for a byte that
// starts no well-formed sequence (stray bytes, overlong forms, surrogates,
// values above U+10FFFF).
char32_t utf8_char_code(std::string_view text, std::size_t offset) noexcept;

// Byte offset where the last character of text[0, end) starts (end > 0).
std::size_t utf8_char_start_before(std::string_view text, std::size_t end) noexcept;

}  // namespace qv
