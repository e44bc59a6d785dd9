// The glob engine in its two dialects: what matches, and how a malformed
// pattern is refused.
#include <gtest/gtest.h>

#include <string>

#include "bundle/glob.h"

namespace qv {
namespace {

// The tables below show the difference: under W the wildcards and negated classes may match "/",
// under P they stay inside one path component.
constexpr GlobDialect W = GlobDialect::Watch;
constexpr GlobDialect P = GlobDialect::PackageWriter;

TEST(GlobMatch, BothDialects) {
    const struct {
        const char* pattern;
        GlobDialect dialect;
        // Paths are plain bytes. A valid UTF-8 sequence counts as one character and a stray byte
        // as one of its own, so "?" matches both "\xc3\xa9" and "\xff".
        const char* path;
        bool matches;
    } cases[] = {
        // `*` crosses "/" only when watching.
        {"*.css", W, "a.css", true},
        {"*.css", W, "assets/css/a.css", true},
        {"*.css", P, "assets/css/a.css", false},
        {"*.css", P, "a.css", true},
        {"*", P, "", true},
        {"*", P, ".hidden", true},
        {"a*b*c", P, "aXbYc", true},
        {"a*b", P, "a/b", false},
        {"a*b", W, "a/b", true},
        // `?` is one character, not one byte.
        {"a?c", P, "abc", true},
        {"a?c", P, "ac", false},
        {"?", P, "\xc3\xa9", true},
        {"??", P, "\xc3\xa9", false},
        {"?", P, "/", false},
        {"?", W, "/", true},
        // `**` as a whole component: any number of components.
        {"**", P, "a/b/c", true},
        {"**", W, "", true},
        {"**/b", P, "b", true},
        {"**/b", P, "x/y/b", true},
        {"**/b", P, "xb", false},
        {"a/**/b", P, "a/b", true},
        {"a/**/b", P, "a/x/y/b", true},
        {"a/**/b", P, "ab", false},
        {"a/**/b", P, "a/xb", false},
        {"a/**", P, "a/x", true},
        {"a/**", P, "a/x/y", true},
        {"a/**", P, "a", false},
        {"a/**", P, "ab/x", false},
        {"assets/**/*.png", P, "assets/i/a.png", true},
        {"assets/**/*.png", P, "assets/a.png", true},
        {"assets/**/*.png", P, "assets/i/a.jpg", false},
        // Classes, negation, ranges, "]" as the first member.
        {"[abc]", P, "b", true},
        {"[abc]", P, "d", false},
        {"[a-c]x", P, "bx", true},
        {"[!a-c]", P, "d", true},
        {"[!a-c]", P, "b", false},
        {"[!a]", P, "/", false},
        {"[!a]", W, "/", true},
        {"[]]", P, "]", true},
        {"[!]]", P, "]", false},
        {"[!]]", P, "a", true},
        {"[a-]", P, "-", true},
        {"[\xc3\xa9-\xc3\xab]", P, "\xc3\xaa", true},
        {"[*?]", P, "*", true},
        {"[*?]", P, "x", false},
        // Byte-exact: letters keep their case; stray bytes are characters.
        {"*.PNG", P, "a.png", false},
        {"*.PNG", W, "a.png", false},
        {"\xff*", P, "\xff", true},
        {"?", P, "\xff", true},
        {"\xfe", P, "\xff", false},
        {"\xf4\x90\x82\xbf", P, "\xbf", false},
    };
    for (const auto& c : cases) {
        auto glob = compile_glob(c.pattern, c.dialect);
        // The ASSERT must come before value() is used; it ends the test at the first pattern that
        // does not compile, while a wrong match below lets the other cases run on.
        ASSERT_TRUE(glob.ok()) << c.pattern;
        EXPECT_EQ(glob_matches(glob.value(), c.path), c.matches)
            << c.pattern << (c.dialect == W ? " (watch) " : " (writer) ") << c.path;
    }
}

TEST(GlobSyntax, RefusalsNamePositionAndReason) {
    const char* range = "invalid range pattern";
    const char* stars = "wildcards are either regular `*` or recursive `**`";
    const char* recursive = "recursive wildcards must form a single path component";
    const struct {
        const char* pattern;
        std::size_t position;
        const char* reason;
    } cases[] = {
        {"[abc", 0, range},
        {"ab[", 2, range},
        {"assets/[a", 7, range},
        {"[z-a]", 0, range},
        {"[]", 0, range},
        {"[!]", 0, range},
        {"***", 2, stars},
        {"a/***/b", 4, stars},
        {"a**b", 0, recursive},
        {"a/b**", 2, recursive},
        {"**b", 2, recursive},
        {"a/**b", 4, recursive},
        {"\xc3\xa9\xc3\xa9[", 2, range},  // counted in characters
    };
    // One table serves both dialects: they differ in what matches, not in which patterns are
    // refused or with what text.
    for (const GlobDialect dialect : {W, P}) {
        for (const auto& c : cases) {
            auto glob = compile_glob(c.pattern, dialect);
            ASSERT_FALSE(glob.ok()) << c.pattern;
            EXPECT_EQ(glob.error().message(), "Pattern syntax error near position " +
                                                  std::to_string(c.position) + ": " + c.reason)
                << c.pattern;
        }
    }
}

// Neither a long run of stars nor a long path makes matching slow: each
// token looks at each position of the path once (a hang fails by timeout).
TEST(GlobMatch, NoBacktrackingBlowUp) {
    // A hundred "a*" and a final "b" against 8000 letters "a" cannot match, and a matcher that
    // backtracks would try the ways to share the letters out among the stars before giving up.
    std::string pattern;
    for (int i = 0; i < 100; ++i) pattern += "a*";
    pattern += "b";
    const std::string path(8000, 'a');
    for (const GlobDialect dialect : {W, P}) {
        auto glob = compile_glob(pattern, dialect);
        ASSERT_TRUE(glob.ok());
        EXPECT_FALSE(glob_matches(glob.value(), path));
        // With the "b" added the same pattern matches, so the false above is a real answer and not
        // a matcher that gives up on long input.
        EXPECT_TRUE(glob_matches(glob.value(), path + "b"));
    }
}

TEST(GlobParts, ComponentsForWalking) {
    const struct {
        const char* pattern;
        const char* parts;  // "**" for any folders, L: a literal name, G: a name pattern
        bool ends_with_separator;
    } cases[] = {
        {"assets/**/*.css", "L:assets ** G:*.css", false},
        {"a//b*/", "L:a G:b*", true},
        {"**", "**", false},
        {"x/**/", "L:x **", true},
        {"[/]x", "G:[/]x", false},
    };
    for (const auto& c : cases) {
        auto glob = compile_glob(c.pattern, P);
        ASSERT_TRUE(glob.ok()) << c.pattern;
        const GlobParts parts = glob_parts(glob.value());
        std::string shape;
        for (const GlobPart& part : parts.parts) {
            if (!shape.empty()) shape += ' ';
            // any_dirs is asked first, as such a part is shown by its stars alone; the first case
            // becomes "L:assets ** G:*.css".
            shape += part.any_dirs ? "**" : (part.literal() ? "L:" : "G:") + part.text;
        }
        EXPECT_EQ(shape, c.parts) << c.pattern;
        EXPECT_EQ(parts.ends_with_separator, c.ends_with_separator) << c.pattern;
    }
}

}  // namespace
}  // namespace qv
