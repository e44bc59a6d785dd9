// Texts that grow by appends share blocks; no text may ever see another's
// bytes, and character counts must agree with counting from scratch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lang/text_utf8.h"
#include "lang/value.h"

namespace qv {
namespace {

Text text(std::string_view s) { return StringObject::make(s); }

TEST(StringAppend, EveryTextKeepsItsOwnBytes) {
    // A run of appends, keeping every step, with branches off old steps.
    std::vector<Text> steps{text("")};
    std::string expected;
    std::vector<std::string> expected_steps{""};
    for (int i = 0; i < 500; ++i) {
        const std::string piece(1 + i % 7, static_cast<char>('a' + i % 26));
        steps.push_back(StringObject::append(*steps.back(), *text(piece)));
        expected += piece;
        expected_steps.push_back(expected);
        // A branch from an older step must not write over the newer ones.
        const std::size_t old = static_cast<std::size_t>(i) / 2;
        Text branch = StringObject::append(*steps[old], *text("#"));
        EXPECT_EQ(branch->view(), expected_steps[old] + "#");
    }
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i]->view(), expected_steps[i]) << i;
}

TEST(StringAppend, AppendingATextToItself) {
    Text s = text(std::string(100, 'x'));
    s = StringObject::append(*s, *text("y"));  // now in a block
    Text doubled = StringObject::append(*s, *s);
    EXPECT_EQ(doubled->view(), std::string(100, 'x') + "y" + std::string(100, 'x') + "y");
    EXPECT_EQ(s->view(), std::string(100, 'x') + "y");
}

TEST(StringAppend, CountsAgreeWithCountingAfresh) {
    struct Case {
        std::string a, b;
    } cases[] = {
        {"abc", "def"},
        {"h\xc3\xa9", "llo"},
        {"\xe2", "\x82\xac"},          // a lead byte finished by the next text
        {"\xe2\x82", "\xac!"},
        {"x\xf0\x9f", "\x98\x80"},
        {std::string(80, 'a') + "\xe2", "\x82\xac"},  // the same across a block
        {"\x82", "\x82"},              // stray continuation bytes
    };
    for (const Case& c : cases) {
        Text a = text(c.a);
        a->char_count();  // counted first, as a loop of appends and len() would
        Text joined = StringObject::append(*a, *text(c.b));
        EXPECT_EQ(joined->char_count(), utf8_char_count(c.a + c.b)) << c.a << c.b;
        EXPECT_EQ(joined->chars_are_bytes(), utf8_char_count(c.a + c.b) == joined->size()) << c.a << c.b;
    }
}

// Where character `index` starts, walking from the start.
std::size_t walked_offset(std::string_view text, std::size_t index) {
    std::size_t offset = 0;
    for (; index && offset < text.size(); --index) offset += utf8_char_length(text, offset);
    return offset;
}

TEST(StringCharOffsets, IndexAgreesWithWalkingAndIsBuiltOnce) {
    // Characters of one to four bytes, and bytes that start no character.
    std::string mixed;
    const char* pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82", "z"};
    for (int i = 0; i < 700; ++i) mixed += pieces[(i * 5 + i / 7) % 7];
    // Inline bytes, and bytes in a block shared by appends.
    Text own = text(mixed);
    Text grown = text("");
    for (std::size_t i = 0; i < mixed.size(); i += 37)
        grown = StringObject::append(*grown, *text(std::string_view(mixed).substr(i, 37)));
    for (const Text& t : {own, grown}) {
        ASSERT_EQ(t->view(), mixed);
        EXPECT_FALSE(t->has_char_index());
        const std::size_t chars = t->char_count();
        for (std::size_t i = 0; i <= chars + 70; ++i) EXPECT_EQ(t->char_offset(i), walked_offset(mixed, i)) << i;
        EXPECT_TRUE(t->has_char_index());
    }
    // A text appended to keeps its block through the index.
    Text longer = StringObject::append(*grown, *text("\xC3\xA9!"));
    EXPECT_EQ(longer->view(), mixed + "\xC3\xA9!");
    EXPECT_EQ(longer->char_offset(longer->char_count() - 1), mixed.size() + 2);
    EXPECT_EQ(grown->view(), mixed);

    // ASCII texts and short texts need no index.
    Text ascii = text(std::string(1000, 'q'));
    EXPECT_EQ(ascii->char_offset(999), 999u);
    EXPECT_EQ(ascii->char_offset(5000), 1000u);
    Text short_text = text("h\xC3\xA9llo");
    EXPECT_EQ(short_text->char_offset(2), 3u);
    EXPECT_FALSE(ascii->has_char_index());
    EXPECT_FALSE(short_text->has_char_index());
}

}  // namespace
}  // namespace qv
