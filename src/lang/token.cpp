/*
 * Maps token kinds to their names and keywords to and from their spelling, using tables built at
 * compile time. The tables carry no kinds of their own: position alone ties an entry to its
 * TokenKind code, so the enum and both lists must change together. keyword_kind finds candidates
 * by length and first letter, then compares the remaining letters.
 */
#include "lang/token.h"

#include <array>

namespace qv {

namespace {

// Entry i names the kind with code i. A name left out would shift the later ones and leave an
// empty last entry, which still compiles.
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
// The order must be that of the enum from Use to Match, as both lookups convert by adding or
// subtracting the code of Use.
constexpr std::array<std::string_view, kKeywordCount> kKeywords = {
    "use", "let",   "print", "println", "if",  "else",  "elseif", "fn",    "return", "class", "pub",
    "new", "while", "loop",  "for",     "in",  "break", "continue", "try", "catch",  "throw", "match",
};

// The keywords of each length and first letter, by index (two at most), the
// rest kNoKeyword.
constexpr std::uint8_t kNoKeyword = 0xff;
constexpr std::size_t kLongestKeyword = 8;
using KeywordPair = std::array<std::uint8_t, 2>;
using KeywordsByFirst = std::array<KeywordPair, 26>;
// Rows are indexed by length directly, hence the extra one for length 0. "class" (index 9) and
// "catch" (index 19) share length 5 and letter c, so that pair holds {9, 19}.
constexpr std::array<KeywordsByFirst, kLongestKeyword + 1> kKeywordsByShape = [] {
    std::array<KeywordsByFirst, kLongestKeyword + 1> rows{};
    for (KeywordsByFirst& row : rows)
        for (KeywordPair& pair : row) pair.fill(kNoKeyword);
    for (int i = 0; i < kKeywordCount; ++i) {
        KeywordPair& pair = rows[kKeywords[i].size()][kKeywords[i][0] - 'a'];
        // The table is computed at compile time, so reaching this throw stops the build; a new
        // keyword that makes a third in one pair needs a wider pair.
        if (pair[1] != kNoKeyword) throw "three keywords of one length and first letter";
        pair[pair[0] == kNoKeyword ? 0 : 1] = static_cast<std::uint8_t>(i);
    }
    return rows;
}();

// These pin the codes at the ends of the enum and the keyword range, so inserting a kind breaks
// the build until the tables are looked at again.
static_assert(token_code(TokenKind::Wrap) == 80);
static_assert(kKeywordCount == 22);

}  // namespace

std::string_view token_kind_name(TokenKind kind) {
    auto i = token_code(kind);
    return i < kNames.size() ? kNames[i] : std::string_view("?");
}

std::optional<TokenKind> keyword_kind(std::string_view word) {
    // Keywords are 2 to 8 bytes of lower-case letters; most identifiers are
    // rejected by the first check, the rest compared with the keywords of
    // their length and first letter only.
    if (word.size() < 2 || word.size() > kLongestKeyword || word[0] < 'a' || word[0] > 'z') return std::nullopt;
    // The checks above keep both indexes in range: length at most 8, letter at most 25.
    for (const std::uint8_t i : kKeywordsByShape[word.size()][word[0] - 'a']) {
        // Pairs fill from the front, so an empty slot means no candidates remain.
        if (i == kNoKeyword) break;
        const std::string_view keyword = kKeywords[i];
        // The first letter already matched through the table, and equal lengths keep keyword[k] in
        // bounds. "catch" fails against "class" at k = 1, then matches index 19, giving 58 + 19 =
        // 77, Catch.
        std::size_t k = 1;
        while (k < word.size() && keyword[k] == word[k]) ++k;
        if (k == word.size()) return static_cast<TokenKind>(token_code(TokenKind::Use) + i);
    }
    return std::nullopt;
}

std::string_view keyword_text(TokenKind kind) {
    // The range test must come first, since other kinds would index outside the table; Use maps to
    // 0 and Match to 21.
    return is_keyword(kind) ? kKeywords[token_code(kind) - token_code(TokenKind::Use)] : std::string_view();
}

}  // namespace qv
