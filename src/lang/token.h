// Tokens: the lexer's output. A token refers to the source text by byte
// offsets; its text is read from the source when needed, never copied.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

// The codes are fixed: keywords form one contiguous range (Use..Match) and
// compound assignments another (PlusAssign..BitOrAssign); the parser relies
// on both.
enum class TokenKind : std::uint8_t {
    Int = 0,
    Float = 1,
    Str = 2,
    Strs = 3,
    Regex = 4,
    Identifier = 5,
    Plus = 6,
    Minus = 7,
    Multiply = 8,
    Divide = 9,
    Modulo = 10,
    Power = 11,
    Xor = 12,
    BitAnd = 13,
    BitOr = 14,
    BitNot = 15,
    ShiftLeft = 16,
    ShiftRight = 17,
    Less = 18,
    LessEqual = 19,
    Greater = 20,
    GreaterEqual = 21,
    Equal = 22,
    StrictEqual = 23,
    NotEqual = 24,
    StrictNotEqual = 25,
    And = 26,
    Or = 27,
    Not = 28,
    Assign = 29,
    Arrow = 30,
    FatArrow = 31,
    Question = 32,
    Coalesce = 33,
    Colon = 34,
    Semicolon = 35,
    Comma = 36,
    Dot = 37,
    Range = 38,
    FileDirective = 39,
    LeftParen = 40,
    RightParen = 41,
    LeftBrace = 42,
    RightBrace = 43,
    LeftBracket = 44,
    RightBracket = 45,
    Increment = 46,
    Decrement = 47,
    PlusAssign = 48,
    MinusAssign = 49,
    MultiplyAssign = 50,
    DivideAssign = 51,
    ModuloAssign = 52,
    ShiftLeftAssign = 53,
    ShiftRightAssign = 54,
    BitAndAssign = 55,
    BitXorAssign = 56,
    BitOrAssign = 57,
    Use = 58,
    Let = 59,
    Print = 60,
    Println = 61,
    If = 62,
    Else = 63,
    ElseIf = 64,
    Fn = 65,
    Return = 66,
    Class = 67,
    Pub = 68,
    New = 69,
    While = 70,
    Loop = 71,
    For = 72,
    In = 73,
    Break = 74,
    Continue = 75,
    Try = 76,
    Catch = 77,
    Throw = 78,
    Match = 79,
    Wrap = 80,
};

inline constexpr int kTokenKindCount = 81;

// One lexical unit. `end` is one past the last byte; `column` counts
// characters (Unicode scalar values) from 1.
struct Token {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t line = 1;
    std::uint64_t column = 1;
    TokenKind kind = TokenKind::Int;

    std::string_view text(std::string_view source) const {
        return source.substr(start, end - start);
    }
};

// A copy of a token. Tokens hold no text of their own: the source name they
// are reported under is kept once by the parser, so this is a plain copy.
constexpr Token token_clone(const Token& token) { return token; }

constexpr std::uint8_t token_code(TokenKind k) { return static_cast<std::uint8_t>(k); }

constexpr bool is_keyword(TokenKind k) {
    return token_code(k) >= token_code(TokenKind::Use) && token_code(k) <= token_code(TokenKind::Match);
}

constexpr bool is_compound_assign(TokenKind k) {
    return token_code(k) >= token_code(TokenKind::PlusAssign) &&
           token_code(k) <= token_code(TokenKind::BitOrAssign);
}

// The kind's name as shown in messages ("Plus", "ShiftLeftAssign", "Wrap").
std::string_view token_kind_name(TokenKind kind);

// The keyword spelled exactly by `word`, if any.
std::optional<TokenKind> keyword_kind(std::string_view word);

// The written form of a keyword ("use" for Use); empty for other kinds.
std::string_view keyword_text(TokenKind kind);

}  // namespace qv
