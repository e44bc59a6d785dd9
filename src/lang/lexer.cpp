#include "lang/lexer.h"

#include <array>

namespace qv {

namespace {

constexpr bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Classes of bytes for the scanning loops: blanks, and the bytes of a word
// after its first (letters, digits, `_` and `$`).
constexpr std::uint8_t kBlank = 1, kWordByte = 2;
constexpr auto kByteClass = [] {
    std::array<std::uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        if (is_space(static_cast<char32_t>(b))) table[b] |= kBlank;
        if (is_ascii_letter(static_cast<char32_t>(b)) || is_digit(static_cast<char32_t>(b)) || b == '_' || b == '$')
            table[b] |= kWordByte;
    }
    return table;
}();

bool byte_in(char b, std::uint8_t byte_class) { return (kByteClass[static_cast<unsigned char>(b)] & byte_class) != 0; }

// Length of the UTF-8 sequence at `i` and its scalar value; an invalid or
// truncated sequence is one byte.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len = b0 >= 0xF0 && b0 < 0xF5 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 1;
    if (len == 1 || i + len > s.size()) {
        out = b0;
        return 1;
    }
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            out = b0;
            return 1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    out = cp;
    return len;
}

bool at_end(const SourceCursor& c) { return c.pos >= c.text.size(); }

// Byte at pos + ahead, or 0 past the end (only ASCII is ever compared).
char byte_at(const SourceCursor& c, std::size_t ahead = 0) {
    return c.pos + ahead < c.text.size() ? c.text[c.pos + ahead] : '\0';
}


// Consumes one character as lexer_next_char does, without its call for the
// common case: an ASCII byte other than a line feed.
[[gnu::always_inline]] inline char32_t next_char(SourceCursor& c) {
    if (c.pos < c.text.size()) {
        const auto b = static_cast<unsigned char>(c.text[c.pos]);
        if (b < 0x80 && b != '\n') {
            ++c.pos;
            ++c.column;
            return b;
        }
    }
    return lexer_next_char(c);
}

// Consumes bytes up to the first for which `stop(byte)` holds or the end:
// one character each while they are ASCII and no line feed.
template <class Stop>
void skip_until(SourceCursor& c, Stop&& stop) {
    while (c.pos < c.text.size()) {
        const auto b = static_cast<unsigned char>(c.text[c.pos]);
        if (stop(b)) return;
        if (b < 0x80 && b != '\n') {
            ++c.pos;
            ++c.column;
        } else {
            lexer_next_char(c);
        }
    }
}

Token finish(const SourceCursor& c, TokenKind kind) {
    return Token{c.mark_pos, c.pos, c.mark_line, c.mark_column, kind};
}

// Only ever called with an ASCII byte other than a line feed.
bool accept_byte(SourceCursor& c, char b) {
    if (!at_end(c) && c.text[c.pos] == b) {
        ++c.pos;
        ++c.column;
        return true;
    }
    return false;
}

// Regex or divide: a `/` after nothing, a line feed or one of these
// characters (ignoring blanks) begins a regular-expression literal.
bool regex_may_start(const SourceCursor& c) {
    std::size_t i = c.mark_pos;
    while (i > 0) {
        char b = c.text[i - 1];
        if (b == ' ' || b == '\t' || b == '\r') {
            --i;
            continue;
        }
        switch (b) {
            case '\n': case '!': case '&': case '(': case ',': case ':': case ';':
            case '=': case '?': case '[': case '{': case '|':
                return true;
            default:
                return false;
        }
    }
    return true;
}

// After the opening `/`: reads up to the closing unescaped `/` and the flags.
// Answers false (cursor unchanged) when a line feed or the end comes first,
// so the caller makes a plain `/` and scanning resumes right after it.
bool scan_regex_literal(SourceCursor& c) {
    SourceCursor probe = c;
    while (!at_end(probe)) {
        char32_t ch = next_char(probe);
        if (ch == '\n') return false;
        if (ch == '\\') {
            if (at_end(probe) || byte_at(probe) == '\n') return false;
            next_char(probe);
            continue;
        }
        if (ch == '/') {
            while (!at_end(probe) && is_ascii_letter(static_cast<unsigned char>(byte_at(probe)))) next_char(probe);
            c = probe;
            return true;
        }
    }
    return false;
}

// Reads a quoted literal after its opening quote, up to the same quote or
// the end of the input; a backslash takes the next character whatever it is.
void scan_quoted(SourceCursor& c, char quote) {
    const auto closing = static_cast<unsigned char>(quote);
    while (!at_end(c)) {
        skip_until(c, [&](unsigned char b) { return b == closing || b == '\\'; });
        if (at_end(c)) return;
        if (next_char(c) == closing) return;
        if (!at_end(c)) next_char(c);  // the character after a backslash
    }
}

}  // namespace

void lexer_mark_token_start(SourceCursor& c) {
    c.mark_pos = c.pos;
    c.mark_line = c.line;
    c.mark_column = c.column;
}

char32_t lexer_peek_char(const SourceCursor& c) {
    if (at_end(c)) return kEndOfInput;
    char32_t ch;
    decode_utf8(c.text, c.pos, ch);
    return ch;
}

char32_t lexer_next_char(SourceCursor& c) {
    if (at_end(c)) return kEndOfInput;
    char32_t ch = static_cast<unsigned char>(c.text[c.pos]);
    if (ch < 0x80) {
        ++c.pos;
    } else {
        c.pos += decode_utf8(c.text, c.pos, ch);
    }
    if (ch == '\n') {
        ++c.line;
        c.column = 1;
    } else {
        ++c.column;
    }
    return ch;
}

TokenKind lexer_scan_number(SourceCursor& c, bool began_with_point) {
    bool fractional = began_with_point;
    for (;;) {
        char b = byte_at(c);
        if (at_end(c)) break;
        if (is_digit(static_cast<unsigned char>(b)) || b == '_') {
            next_char(c);
            continue;
        }
        // A point joins the number only once, only when a digit follows it,
        // and never after a leading point: `1..5` and `1.foo` keep the `.`.
        if (b == '.' && !fractional && is_digit(static_cast<unsigned char>(byte_at(c, 1)))) {
            next_char(c);
            fractional = true;
            continue;
        }
        break;
    }
    return fractional ? TokenKind::Float : TokenKind::Int;
}

std::optional<Token> lexer_next_token(SourceCursor& c) {
    for (;;) {
        lexer_mark_token_start(c);
        if (at_end(c)) return std::nullopt;
        char32_t ch = next_char(c);

        if (is_space(ch)) {
            bool wrapped = ch == '\n';
            // Blanks are ASCII: one character each, a line feed starting a line.
            const char* text = c.text.data();
            const std::size_t size = c.text.size();
            std::size_t pos = c.pos;
            std::uint64_t line = c.line, column = c.column;
            for (; pos < size && byte_in(text[pos], kBlank); ++pos) {
                if (text[pos] == '\n') {
                    wrapped = true;
                    ++line;
                    column = 1;
                } else {
                    ++column;
                }
            }
            c.pos = pos;
            c.line = line;
            c.column = column;
            if (wrapped) return finish(c, TokenKind::Wrap);
            continue;
        }
        if (ch == '/' && byte_at(c) == '/') {
            skip_until(c, [](unsigned char b) { return b == '\n'; });
            continue;
        }
        if (ch == '/' && byte_at(c) == '*') {
            next_char(c);
            while (!at_end(c)) {
                skip_until(c, [](unsigned char b) { return b == '*'; });
                if (at_end(c)) break;
                next_char(c);
                if (byte_at(c) == '/') {
                    next_char(c);
                    break;
                }
            }
            continue;
        }
        if (is_ascii_letter(ch) || ch == '$' || ch == '_') {
            // A word is ASCII throughout: one column a byte.
            const char* text = c.text.data();
            const std::size_t size = c.text.size(), begin = c.pos;
            std::size_t pos = begin;
            while (pos < size && byte_in(text[pos], kWordByte)) ++pos;
            c.pos = pos;
            c.column += pos - begin;
            auto word = c.text.substr(c.mark_pos, c.pos - c.mark_pos);
            return finish(c, keyword_kind(word).value_or(TokenKind::Identifier));
        }
        if (is_digit(ch)) return finish(c, lexer_scan_number(c, false));

        switch (ch) {
            case '"':
            case '\'':
                scan_quoted(c, static_cast<char>(ch));
                return finish(c, TokenKind::Str);
            case '`':
                scan_quoted(c, '`');
                return finish(c, TokenKind::Strs);
            case '.':
                if (accept_byte(c, '.')) return finish(c, TokenKind::Range);
                if (is_digit(static_cast<unsigned char>(byte_at(c)))) return finish(c, lexer_scan_number(c, true));
                return finish(c, TokenKind::Dot);
            case '/':
                if (accept_byte(c, '=')) return finish(c, TokenKind::DivideAssign);
                if (regex_may_start(c) && scan_regex_literal(c)) return finish(c, TokenKind::Regex);
                return finish(c, TokenKind::Divide);
            case '!':
                if (byte_at(c) == '=' && byte_at(c, 1) == '=') {
                    next_char(c);
                    next_char(c);
                    return finish(c, TokenKind::StrictNotEqual);
                }
                if (accept_byte(c, '=')) return finish(c, TokenKind::NotEqual);
                return finish(c, TokenKind::Not);
            case '%':
                return finish(c, accept_byte(c, '=') ? TokenKind::ModuloAssign : TokenKind::Modulo);
            case '&':
                if (accept_byte(c, '&')) return finish(c, TokenKind::And);
                return finish(c, accept_byte(c, '=') ? TokenKind::BitAndAssign : TokenKind::BitAnd);
            case '*':
                if (accept_byte(c, '*')) return finish(c, TokenKind::Power);
                return finish(c, accept_byte(c, '=') ? TokenKind::MultiplyAssign : TokenKind::Multiply);
            case '+':
                if (accept_byte(c, '+')) return finish(c, TokenKind::Increment);
                return finish(c, accept_byte(c, '=') ? TokenKind::PlusAssign : TokenKind::Plus);
            case '-':
                if (accept_byte(c, '-')) return finish(c, TokenKind::Decrement);
                if (accept_byte(c, '=')) return finish(c, TokenKind::MinusAssign);
                return finish(c, accept_byte(c, '>') ? TokenKind::Arrow : TokenKind::Minus);
            case '<':
                if (accept_byte(c, '<')) {
                    return finish(c, accept_byte(c, '=') ? TokenKind::ShiftLeftAssign : TokenKind::ShiftLeft);
                }
                return finish(c, accept_byte(c, '=') ? TokenKind::LessEqual : TokenKind::Less);
            case '>':
                if (accept_byte(c, '>')) {
                    return finish(c, accept_byte(c, '=') ? TokenKind::ShiftRightAssign : TokenKind::ShiftRight);
                }
                return finish(c, accept_byte(c, '=') ? TokenKind::GreaterEqual : TokenKind::Greater);
            case '=':
                if (accept_byte(c, '=')) {
                    return finish(c, accept_byte(c, '=') ? TokenKind::StrictEqual : TokenKind::Equal);
                }
                return finish(c, accept_byte(c, '>') ? TokenKind::FatArrow : TokenKind::Assign);
            case '?':
                return finish(c, accept_byte(c, '?') ? TokenKind::Coalesce : TokenKind::Question);
            case '^':
                return finish(c, accept_byte(c, '=') ? TokenKind::BitXorAssign : TokenKind::Xor);
            case '|':
                if (accept_byte(c, '|')) return finish(c, TokenKind::Or);
                return finish(c, accept_byte(c, '=') ? TokenKind::BitOrAssign : TokenKind::BitOr);
            case '#': return finish(c, TokenKind::FileDirective);
            case '(': return finish(c, TokenKind::LeftParen);
            case ')': return finish(c, TokenKind::RightParen);
            case ',': return finish(c, TokenKind::Comma);
            case ':': return finish(c, TokenKind::Colon);
            case ';': return finish(c, TokenKind::Semicolon);
            case '[': return finish(c, TokenKind::LeftBracket);
            case ']': return finish(c, TokenKind::RightBracket);
            case '{': return finish(c, TokenKind::LeftBrace);
            case '}': return finish(c, TokenKind::RightBrace);
            case '~': return finish(c, TokenKind::BitNot);
            default:
                // Unknown characters (`@`, a stray backslash, non-ASCII) are dropped.
                continue;
        }
    }
}

std::vector<Token> tokenize(std::string_view source) {
    std::vector<Token> tokens;
    tokens.reserve(source.size() / 4 + 4);
    SourceCursor cursor(source);
    while (auto token = lexer_next_token(cursor)) tokens.push_back(*token);
    return tokens;
}

}  // namespace qv
