/*
 * Checks how source text is sorted into scripts and templates before it is compiled. One table
 * lists accepted texts with the expected kind, remaining body and line number of that body; the
 * other lists first lines that are refused, with the full error. A `#` as the very first
 * character, after any byte order mark, makes the line a directive.
 */
#include "lang/source_text.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct PreparedCase {
    const char* text;
    SourceKind kind;
    const char* body;
    std::uint64_t first_line;
};

TEST(SourceText, PreparesScriptsAndTemplates) {
    const PreparedCase cases[] = {
        {"print 1\n", SourceKind::Script, "print 1\n", 1},
        {"\xEF\xBB\xBFprint 1", SourceKind::Script, "print 1", 1},
        {"\xEF\xBB\xBF# TPL\nhello", SourceKind::Template, "hello", 2},
        {"#TPL\r\nbody\r\n", SourceKind::Template, "body\r\n", 2},
        {"#   TPL  any words\nx", SourceKind::Template, "x", 2},
        {"# TPL", SourceKind::Template, "", 2},
        {"", SourceKind::Script, "", 1},
        {" # TPL\n", SourceKind::Script, " # TPL\n", 1},
    };
    for (const auto& c : cases) {
        auto r = source_from_text("p.qv", c.text);
        ASSERT_TRUE(r.ok()) << c.text;
        EXPECT_EQ(r->kind, c.kind) << c.text;
        EXPECT_EQ(r->body, c.body) << c.text;
        EXPECT_EQ(r->body_first_line, c.first_line) << c.text;
    }
}

TEST(SourceText, RefusesOtherDirectives) {
    // The type is case-sensitive, and the message rebuilds the directive as `# ` plus its text, so
    // `#!/usr/bin/qv` gains a space.
    const std::pair<const char*, const char*> cases[] = {
        {"# tpl\n", "p.qv:1:1: Unsupported source-file directive `# tpl`; only `# TPL` is currently supported"},
        {"#!/usr/bin/qv\nprint 1",
         "p.qv:1:1: Unsupported source-file directive `# !/usr/bin/qv`; only `# TPL` is currently supported"},
        {"#", "p.qv:1:1: The source file directive is missing a type, for example, `# TPL comment`"},
        {"#   \r\nx", "p.qv:1:1: The source file directive is missing a type, for example, `# TPL comment`"},
    };
    for (const auto& [text, message] : cases) {
        auto r = source_from_text("p.qv", text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), message);
    }
}

}  // namespace
}  // namespace qv
