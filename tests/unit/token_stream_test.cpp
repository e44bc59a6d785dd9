#include "lang/token_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// "a0 a1 a2 ..." : n identifiers, token i reading "a<i>".
std::string words(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += 'a';
        s += std::to_string(i);
    }
    return s;
}

std::string word_at(const std::string& source, const Token* t) {
    return t ? std::string(t->text(source)) : std::string("<none>");
}

// Reading ahead, reading back within the held window and forgetting, across
// many blocks of the window: every token read is the one lexed at that number.
TEST(TokenStream, ServesEveryTokenByNumberAsTheParserMovesOn) {
    const std::string source = words(3000);
    TokenStream stream(source);
    std::size_t forgotten = 0;
    for (std::size_t i = 0; i < 3000; ++i) {
        ASSERT_EQ(word_at(source, stream.at(i)), "a" + std::to_string(i));
        if (i + 5 < 3000) {
            ASSERT_EQ(word_at(source, stream.at(i + 5)), "a" + std::to_string(i + 5));
        }
        // A parser that may go back keeps a floor below its position.
        if (i % 7 == 0 && i >= 300) {
            stream.forget_before(i - 300);
            forgotten = i - 300;
        }
        ASSERT_EQ(word_at(source, stream.held(forgotten)), "a" + std::to_string(forgotten));
    }
    EXPECT_EQ(stream.at(3000), nullptr);
    EXPECT_EQ(stream.held(3000), nullptr);
    ASSERT_GT(forgotten, 0u);
    EXPECT_EQ(stream.held(forgotten - 1), nullptr);
}

// A token read before more are lexed stays where it was.
TEST(TokenStream, TokensStayInPlaceWhileMoreAreLexed) {
    const std::string source = words(2000);
    TokenStream stream(source);
    const Token* first = stream.at(0);
    const Token* tenth = stream.at(10);
    ASSERT_NE(stream.at(1999), nullptr);
    EXPECT_EQ(stream.at(0), first);
    EXPECT_EQ(word_at(source, first), "a0");
    EXPECT_EQ(word_at(source, tenth), "a10");
    stream.forget_before(5);
    EXPECT_EQ(stream.at(10), tenth);
    EXPECT_EQ(stream.held(4), nullptr);
    EXPECT_EQ(word_at(source, stream.held(5)), "a5");
}

// Forgetting past what was lexed holds nothing, and lexing goes on from there.
TEST(TokenStream, ForgettingPastTheLexedTokensThenReadingOn) {
    const std::string source = words(600);
    TokenStream stream(source);
    ASSERT_NE(stream.at(2), nullptr);
    stream.forget_before(100);
    EXPECT_EQ(stream.held(2), nullptr);
    EXPECT_EQ(word_at(source, stream.at(3)), "a3");
    EXPECT_EQ(word_at(source, stream.at(599)), "a599");
    stream.forget_before(599);
    EXPECT_EQ(word_at(source, stream.held(599)), "a599");
    EXPECT_EQ(stream.at(600), nullptr);
}

TEST(TokenStream, ServesALexedList) {
    const std::string source = words(700);
    std::vector<Token> tokens = tokenize(source);
    ASSERT_EQ(tokens.size(), 700u);
    TokenStream stream(tokens);
    for (std::size_t i = 0; i < 700; i += 99) EXPECT_EQ(word_at(source, stream.at(i)), "a" + std::to_string(i));
    stream.forget_before(650);
    EXPECT_EQ(word_at(source, stream.at(699)), "a699");
    EXPECT_EQ(stream.at(700), nullptr);
}

}  // namespace
}  // namespace qv
