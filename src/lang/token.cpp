#include "lang/token.h"

#include <array>

namespace qv {

namespace {

constexpr std::array<std::string_view, kTokenKindCount> kNames = {
    "Int", "Float", "Str", "Strs", "Regex", "Identifier", "Plus", "Minus", "Multiply", "Divide",
    "Modulo", "Power", "Xor", "BitAnd", "BitOr", "BitNot", "ShiftLeft", "ShiftRight", "Less",
    "LessEqual", "Greater", "GreaterEqual", "Equal", "StrictEqual", "NotEqual", "StrictNotEqual",
    "And", "Or", "Not", "Assign", "Arrow", "FatArrow", "Question", "Coalesce", "Colon",
    "Semicolon", "Comma", "Dot", "Range", "FileDirective", "LeftParen", "RightParen", "LeftBrace",
    "RightBrace", "LeftBracket", "RightBracket", "Increment", "Decrement", "PlusAssign",
    "MinusAssign", "MultiplyAssign", "DivideAssign", "ModuloAssign", "ShiftLeftAssign",
    "ShiftRightAssign", "BitAndAssign", "BitXorAssign", "BitOrAssign", "Use", "Let", "Print",
    "Println", "If", "Else", "ElseIf", "Fn", "Return", "Class", "Pub", "New", "While", "Loop",
    "For", "In", "Break", "Continue", "Try", "Catch", "Throw", "Match", "Wrap",
};

// Written forms of the keywords, indexed from TokenKind::Use.
constexpr int kKeywordCount = token_code(TokenKind::Match) - token_code(TokenKind::Use) + 1;
constexpr std::array<std::string_view, kKeywordCount> kKeywords = {
    "use", "let",   "print", "println", "if",  "else",  "elseif", "fn",    "return", "class", "pub",
    "new", "while", "loop",  "for",     "in",  "break", "continue", "try", "catch",  "throw", "match",
};

static_assert(token_code(TokenKind::Wrap) == 80);
static_assert(kKeywordCount == 22);

}  // namespace

std::string_view token_kind_name(TokenKind kind) {
    auto i = token_code(kind);
    return i < kNames.size() ? kNames[i] : std::string_view("?");
}

std::optional<TokenKind> keyword_kind(std::string_view word) {
    // Keywords are 2 to 8 bytes of lower-case letters; most identifiers are
    // rejected by the first check.
    if (word.size() < 2 || word.size() > 8 || word[0] < 'b' || word[0] > 'w') return std::nullopt;
    for (int i = 0; i < kKeywordCount; ++i) {
        if (kKeywords[i] == word) return static_cast<TokenKind>(token_code(TokenKind::Use) + i);
    }
    return std::nullopt;
}

std::string_view keyword_text(TokenKind kind) {
    return is_keyword(kind) ? kKeywords[token_code(kind) - token_code(TokenKind::Use)] : std::string_view();
}

}  // namespace qv
