// The lexer: one pass over a source text, producing tokens that refer to the
// text by byte offsets. It never fails; malformed input still yields tokens
// and the parser reports what is wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "lang/token.h"

namespace qv {

// Marks the end of the input for lexer_next_char / lexer_peek_char.
inline constexpr char32_t kEndOfInput = 0;

// The lexer's state over one text. Lines and columns start at 1; a column
// counts characters, and only a line feed starts a new line.
struct SourceCursor {
    std::string_view text;
    std::size_t pos = 0;
    std::uint64_t line = 1;
    std::uint64_t column = 1;
    // Start of the token being scanned.
    std::size_t mark_pos = 0;
    std::uint64_t mark_line = 1;
    std::uint64_t mark_column = 1;

    explicit SourceCursor(std::string_view source) : text(source) {}
};

std::vector<Token> tokenize(std::string_view source);

// The next token, or nothing once the input is exhausted.
std::optional<Token> lexer_next_token(SourceCursor& cursor);

// Called after the first character of a number (a digit, or the point of
// `.5`, then `began_with_point`); reads the rest and answers Int or Float.
TokenKind lexer_scan_number(SourceCursor& cursor, bool began_with_point);

void lexer_mark_token_start(SourceCursor& cursor);

// Consumes one character (a byte that does not start valid UTF-8 counts as
// one character) and returns it, or kEndOfInput at the end.
char32_t lexer_next_char(SourceCursor& cursor);

// The next character without consuming it; kEndOfInput at the end.
char32_t lexer_peek_char(const SourceCursor& cursor);

}  // namespace qv
