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

}  // namespace
}  // namespace qv
