/*
 * Checks the tokenizer from three sides: the kinds and texts it produces, the byte range and
 * position of each token, and the small functions it is built on. A table of sources is run
 * through `describe`, which flattens the tokens into one line of text, so a case reads as source
 * and expected line. Positions are compared field by field by `expect_positions`, on sources that
 * mix multi-byte characters, invalid bytes and line feeds. The remaining tests fix the numeric
 * codes and names of kinds and step a cursor by hand to the end of its input.
 */
#include "lang/lexer.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace qv {
namespace {

// "Kind:text" per token, separated by spaces; Wrap tokens show as "Wrap".
std::string describe(std::string_view source) {
    std::string out;
    for (const Token& t : tokenize(source)) {
        // The separator goes in front of every token but the first, so an empty source gives an
        // empty string and no line ends in a space.
        if (!out.empty()) out += ' ';
        out += token_kind_name(t.kind);
        // A Wrap covers a run of white space with its line feeds. Printing that text would put raw
        // line breaks into the expected strings.
        if (t.kind != TokenKind::Wrap) {
            out += ':';
            // A token's text is cut from the source it came from, so a wrong start or end shows up
            // in the table tests too.
            out += t.text(source);
        }
    }
    return out;
}

// One row of the table: a source and the exact line `describe` must return for it.
struct LexCase {
    // The source becomes a string_view by its terminating zero, so a row cannot hold a zero byte
    // inside its text.
    const char* source;
    const char* tokens;
};

// The fixture is empty; it only ties the parameter type to a suite name, which the test and the
// table below must both use.
class LexerTokens : public ::testing::TestWithParam<LexCase> {};

TEST_P(LexerTokens, ProducesKindsAndTexts) {
    EXPECT_EQ(describe(GetParam().source), GetParam().tokens) << "source: " << GetParam().source;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LexerTokens,
    ::testing::Values(
        // White space, line breaks and comments.
        LexCase{"", ""}, LexCase{" \t  \t", ""}, LexCase{"\n\n", "Wrap"},
        LexCase{"a\r\nb", "Identifier:a Wrap Identifier:b"},
        LexCase{"x/* one\n two */y", "Identifier:x Identifier:y"},
        LexCase{"a // c", "Identifier:a"}, LexCase{"a // c\nb", "Identifier:a Wrap Identifier:b"},
        LexCase{"a /* never closed\n", "Identifier:a"}, LexCase{"/*/ x */y", "Identifier:y"},
        // Words.
        LexCase{"caf\xc3\xa9", "Identifier:caf"}, LexCase{"$x _a1 a$b", "Identifier:$x Identifier:_a1 Identifier:a$b"},
        LexCase{"Print print println printer", "Identifier:Print Print:print Println:println Identifier:printer"},
        LexCase{"use let if else elseif fn return class pub new while loop for in break continue try catch throw match",
                "Use:use Let:let If:if Else:else ElseIf:elseif Fn:fn Return:return Class:class Pub:pub New:new "
                "While:while Loop:loop For:for In:in Break:break Continue:continue Try:try Catch:catch Throw:throw "
                "Match:match"},
        LexCase{"true null this echo step _", "Identifier:true Identifier:null Identifier:this Identifier:echo "
                                              "Identifier:step Identifier:_"},
        // Numbers.
        LexCase{"1_000 1.5", "Int:1_000 Float:1.5"}, LexCase{"1.5.2", "Float:1.5 Float:.2"},
        LexCase{".5", "Float:.5"}, LexCase{"1..3", "Int:1 Range:.. Int:3"},
        LexCase{"1.foo", "Int:1 Dot:. Identifier:foo"}, LexCase{"1e5", "Int:1 Identifier:e5"},
        LexCase{"0x1F", "Int:0 Identifier:x1F"}, LexCase{"-1", "Minus:- Int:1"}, LexCase{"1_._5", "Int:1_ Dot:. Identifier:_5"},
        LexCase{"...", "Range:.. Dot:."},
        // Strings and templates.
        LexCase{R"('it\'s')", R"(Str:'it\'s')"}, LexCase{"\"open", "Str:\"open"},
        LexCase{"\"a\nb\" x", "Str:\"a\nb\" Identifier:x"}, LexCase{"`t ${x}` y", "Strs:`t ${x}` Identifier:y"},
        LexCase{R"("a\\" b)", R"(Str:"a\\" Identifier:b)"},
        // Regex versus divide.
        LexCase{R"(x = /a\/b/gi)", R"(Identifier:x Assign:= Regex:/a\/b/gi)"},
        LexCase{"a / b / c", "Identifier:a Divide:/ Identifier:b Divide:/ Identifier:c"},
        LexCase{"f(/x/)", "Identifier:f LeftParen:( Regex:/x/ RightParen:)"},
        LexCase{"return /x/", "Return:return Divide:/ Identifier:x Divide:/"},
        LexCase{"/x/ 1", "Regex:/x/ Int:1"}, LexCase{"a\n/x/", "Identifier:a Wrap Regex:/x/"},
        LexCase{"[ \t/x/m", "LeftBracket:[ Regex:/x/m"}, LexCase{"(/a", "LeftParen:( Divide:/ Identifier:a"},
        LexCase{"(/a\n/", "LeftParen:( Divide:/ Identifier:a Wrap Divide:/"},
        LexCase{R"(=/\\/ 2)", R"(Assign:= Regex:/\\/ Int:2)"}, LexCase{"x /= 2", "Identifier:x DivideAssign:/= Int:2"},
        // Operators: longest match, no `**=`, `<<` never takes a third `<`.
        LexCase{"a=>b a->b a??b", "Identifier:a FatArrow:=> Identifier:b Identifier:a Arrow:-> Identifier:b "
                                 "Identifier:a Coalesce:?? Identifier:b"},
        LexCase{"a**=b", "Identifier:a Power:** Assign:= Identifier:b"},
        LexCase{"!== != ! === == = <<= << <= < >>= >> >= >", "StrictNotEqual:!== NotEqual:!= Not:! StrictEqual:=== "
                                                           "Equal:== Assign:= ShiftLeftAssign:<<= ShiftLeft:<< "
                                                           "LessEqual:<= Less:< ShiftRightAssign:>>= ShiftRight:>> "
                                                           "GreaterEqual:>= Greater:>"},
        LexCase{"<<<", "ShiftLeft:<< Less:<"},
        LexCase{"++ += -- -= && &= & || |= | %= % ^= ^ *= ? ~",
                "Increment:++ PlusAssign:+= Decrement:-- MinusAssign:-= And:&& BitAndAssign:&= BitAnd:& Or:|| "
                "BitOrAssign:|= BitOr:| ModuloAssign:%= Modulo:% BitXorAssign:^= Xor:^ MultiplyAssign:*= "
                "Question:? BitNot:~"},
        LexCase{"# ( ) , : ; [ ] { }", "FileDirective:# LeftParen:( RightParen:) Comma:, Colon:: Semicolon:; "
                                       "LeftBracket:[ RightBracket:] LeftBrace:{ RightBrace:}"},
        LexCase{"a::b", "Identifier:a Colon:: Colon:: Identifier:b"},
        // Unknown characters vanish.
        LexCase{"@a \\ b\x01", "Identifier:a Identifier:b"}));

// The kinds, byte ranges and positions of every token of `source`.
struct TokenAt {
    // The fields stand in the order the brace lists below use: kind, start, end, line, column.
    // Start and end are byte offsets from 0 with the end exclusive; line and column count from 1.
    TokenKind kind;
    std::uint64_t start, end, line, column;
};

// Returns void because a fatal gtest assertion may only stand in a void function. Such a failure
// leaves this helper, not the test that called it.
void expect_positions(std::string_view source, std::initializer_list<TokenAt> expected) {
    const auto tokens = tokenize(source);
    // The count comes first and is fatal, since the loop indexes `expected` by the number of
    // tokens found.
    ASSERT_EQ(tokens.size(), expected.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // An initializer_list has no index operator, but its elements are contiguous, so the
        // pointer from begin() can be indexed.
        const TokenAt& want = expected.begin()[i];
        EXPECT_EQ(tokens[i].kind, want.kind) << i;
        EXPECT_EQ(tokens[i].start, want.start) << i;
        EXPECT_EQ(tokens[i].end, want.end) << i;
        EXPECT_EQ(tokens[i].line, want.line) << i;
        EXPECT_EQ(tokens[i].column, want.column) << i;
    }
}

TEST(Lexer, PositionsCountLinesAndCharacters) {
    // Columns count characters, a carriage return is an ordinary character,
    // and a Wrap token sits where its run of white space begins.
    std::string_view source = "\xc3\xa9x = 1\r\n  \"\xe2\x82\xac\" y\n\tz";
    // The leading two-byte character gives no token but takes column 1, so x starts at byte 2 and
    // column 2. The first Wrap spans bytes 7 to 11: carriage return, line feed and two spaces. The
    // string takes five bytes but three columns, from 3 to 5, which puts y at column 7. The tab
    // before z counts as one column.
    expect_positions(source, {
        {TokenKind::Identifier, 2, 3, 1, 2}, {TokenKind::Assign, 4, 5, 1, 4}, {TokenKind::Int, 6, 7, 1, 6},
        {TokenKind::Wrap, 7, 11, 1, 7},      {TokenKind::Str, 11, 16, 2, 3},  {TokenKind::Identifier, 17, 18, 2, 7},
        {TokenKind::Wrap, 18, 20, 2, 8},     {TokenKind::Identifier, 20, 21, 3, 2},
    });
}

TEST(Lexer, CommentsAndStringsCountCharactersAcrossMultiByteText) {
    // Inside comments and literals a multi-byte character is one column, a
    // byte that starts no valid sequence one too, and an escaped line feed
    // in a string starts a line.
    std::string_view source = "a // \xe2\x82\xac\xff\nb /* \xc3\xa9\n\xe2\x82\xac */ c \"x\\\"\xc3\xa9\\\n\" d\xff e";
    expect_positions(source, {
        {TokenKind::Identifier, 0, 1, 1, 1},  {TokenKind::Wrap, 9, 10, 1, 8},        {TokenKind::Identifier, 10, 11, 2, 1},
        {TokenKind::Identifier, 25, 26, 3, 6}, {TokenKind::Str, 27, 36, 3, 8},        {TokenKind::Identifier, 37, 38, 4, 3},
        {TokenKind::Identifier, 40, 41, 4, 6},
    });
}

TEST(Lexer, BlockCommentAdvancesLines) {
    auto tokens = tokenize("x/*\n\n*/y");
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[1].line, 3u);
    EXPECT_EQ(tokens[1].column, 3u);
}

// The codes are pinned as numbers, so a new kind that shifts the later ones fails here.
// BitOrAssign and Use are neighbours at 57 and 58, Match and Wrap at 79 and 80. Keywords are
// matched by exact case, so `Else` is none.
TEST(Lexer, KindCodesAndNamesAreFixed) {
    EXPECT_EQ(token_code(TokenKind::Identifier), 5);
    EXPECT_EQ(token_code(TokenKind::BitOrAssign), 57);
    EXPECT_EQ(token_code(TokenKind::Use), 58);
    EXPECT_EQ(token_code(TokenKind::Match), 79);
    EXPECT_EQ(token_code(TokenKind::Wrap), 80);
    EXPECT_EQ(token_kind_name(TokenKind::ShiftRightAssign), "ShiftRightAssign");
    EXPECT_EQ(token_kind_name(TokenKind::ElseIf), "ElseIf");
    EXPECT_EQ(keyword_kind("elseif"), TokenKind::ElseIf);
    EXPECT_EQ(keyword_kind("Else"), std::nullopt);
    EXPECT_EQ(keyword_text(TokenKind::Continue), "continue");
    EXPECT_TRUE(is_compound_assign(TokenKind::PlusAssign));
    EXPECT_FALSE(is_compound_assign(TokenKind::Assign));
}

// Peeking leaves the cursor where it is, so the following read returns the same character. That
// read moves three bytes but one column, from 1 to 2. At the end both calls give kEndOfInput, and
// asking for a token gives no value.
TEST(Lexer, CharacterPrimitivesReportTheEnd) {
    SourceCursor cursor("\xe2\x82\xac");
    EXPECT_EQ(lexer_peek_char(cursor), U'\u20ac');
    EXPECT_EQ(lexer_next_char(cursor), U'\u20ac');
    EXPECT_EQ(cursor.pos, 3u);
    EXPECT_EQ(cursor.column, 2u);
    EXPECT_EQ(lexer_peek_char(cursor), kEndOfInput);
    EXPECT_EQ(lexer_next_char(cursor), kEndOfInput);
    EXPECT_FALSE(lexer_next_token(cursor).has_value());
}

}  // namespace
}  // namespace qv
