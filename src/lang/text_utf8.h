// Counting the characters of UTF-8 text, kept beside the text it counts.
//
// A lead byte followed by the right number of continuation bytes is one
// character; any other byte is a character of its own, so every byte string
// has a definite length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

bool text_is_ascii(std::string_view text) noexcept;

// Byte length of the character that starts at `offset` (< text.size()).
std::size_t utf8_char_length(std::string_view text, std::size_t offset) noexcept;

// Number of characters.
std::size_t utf8_char_count(std::string_view text) noexcept;

// Appends the UTF-8 form of code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Whether no character of `text` would read further bytes put after it: its
// last bytes hold no lead byte of an unfinished sequence. Then the count of
// text + more is the count of text plus the count of more.
bool utf8_ends_whole(std::string_view text) noexcept;

}  // namespace qv
