// Compiling the texts development mode watches, and the folders it watches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bundle/watch_patterns.h"
#include "bundle/watch_roots.h"
#include "temp_project.h"

namespace qv {
namespace {

// Checks how watch texts become patterns and which paths those match, and how watched folders are
// merged. Separators are normalized first, then each text compiles to a glob with a base folder or
// to a file or folder literal, and matching works on the compiled form. The text helpers are
// tested alone; compiling uses a temporary project, because what exists on disk decides some
// literals.
TEST(WatchPatterns, NormalizeSeparators) {
    EXPECT_EQ(normalize_separators("  assets\\css\\*.css \t\n"), "assets/css/*.css");
    // The bytes around the text are the UTF-8 forms of the no-break space and the ideographic
    // space, so trimming covers more than ASCII. The literal is split because `a` would otherwise
    // be read as part of the hex escape.
    EXPECT_EQ(normalize_separators("\xc2\xa0" "a\\b" "\xe3\x80\x80"), "a/b");
    EXPECT_EQ(normalize_separators(" \t "), "");
}

TEST(WatchPatterns, GlobBaseDir) {
    const struct {
        const char* pattern;
        const char* base;
    } cases[] = {
        {"assets/css/*.css", "assets/css"}, {"*.css", "."},      {"assets/**", "assets"},
        {"a/b?/c", "a"},                    {"a/[x]/c", "a"},    {"a//b/*", "a"},
        {"/a/*", "."},                      {"plain/file", "plain/file"}, {"", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(glob_base_dir(c.pattern), c.base) << c.pattern;
}

TEST(WatchPatterns, PushUniquePath) {
    std::vector<std::string> list;
    // Texts are compared exactly: a different case or a trailing space makes a new entry, and the
    // first occurrence keeps its place.
    for (const char* text : {"app.json", "index.html", "app.json", "App.json", "index.html "}) push_unique_path(list, text);
    EXPECT_EQ(list, (std::vector<std::string>{"app.json", "index.html", "App.json", "index.html "}));
}

// How each compiled pattern reads: G(base) for a glob, L(text) or D(text) for
// a file or folder literal.
std::string shapes(const std::vector<WatchPattern>& patterns) {
    std::string out;
    for (const WatchPattern& p : patterns) {
        if (!out.empty()) out += ' ';
        if (const auto* literal = std::get_if<WatchLiteral>(&p.matcher))
            out += std::string(literal->is_dir ? "D(" : "L(") + literal->text + ")";
        else
            out += "G(" + p.base + ")";
        // The base is printed only where it differs from the literal's text, so an expected result
        // without "[base" also states that the two are equal.
        if (std::holds_alternative<WatchLiteral>(p.matcher) && p.base != std::get<WatchLiteral>(p.matcher).text)
            out += "[base " + p.base + "]";
    }
    return out;
}

TEST(WatchPatterns, Compile) {
    test::TempProject project;
    project.add("assets/");
    project.add("index.html");
    // "src/" is a folder by its trailing slash though it does not exist, "assets" because it is a
    // folder on disk, and "missing" falls back to a file. Blank texts are dropped. One bad glob
    // fails the whole list, and positions count from 0 in the normalized text: in "assets/[a" the
    // bracket is at 7.
    const struct {
        std::vector<std::string> texts;
        const char* result;  // shapes, or the Config error's text
    } cases[] = {
        {{"assets\\css\\*.css"}, "G(assets/css)"},
        {{"*.html"}, "G(.)"},
        {{"src/", "assets", "index.html", "missing", "a\\b\\"}, "D(src) D(assets) L(index.html) L(missing) D(a/b)"},
        {{"  ", "", " app.json "}, "L(app.json)"},
        {{"assets//"}, "D(assets)"},
        {{"index.html", "assets/[a", "*.css"}, "Invalid resource glob `assets/[a`: Pattern syntax error near position 7: "
                                               "invalid range pattern"},
        {{" x\\a**b "}, "Invalid resource glob `x/a**b`: Pattern syntax error near position 2: "
                        "recursive wildcards must form a single path component"},
    };
    for (const auto& c : cases) {
        auto patterns = compile_watch_patterns(project.root(), c.texts);
        if (patterns) {
            // A case that expects an error but compiles fails here, as its shapes differ from the
            // error text.
            EXPECT_EQ(shapes(patterns.value()), c.result) << c.texts.front();
        } else {
            EXPECT_EQ(patterns.error().kind(), DesktopErrorKind::Config);
            EXPECT_EQ(patterns.error().text(), c.result) << c.texts.front();
        }
    }
}

TEST(WatchPatterns, Matches) {
    test::TempProject project;
    // Only "assets" exists, so it compiles to a folder literal and "logo.png" to a file literal.
    project.add("assets/");
    auto patterns = compile_watch_patterns(project.root(), {"assets", "logo.png", "src/**/*.qv", "*.css"});
    ASSERT_TRUE(patterns.ok());
    const auto& p = patterns.value();
    // `pattern` is the index in the list above. A folder literal matches itself and what lies
    // below it, but not "assets2"; a file literal matches only itself. "**" may stand for no
    // folder at all, as in "src/main.qv", while the "*" of "*.css" also crosses slashes.
    const struct {
        std::size_t pattern;
        const char* path;
        bool matches;
    } cases[] = {
        {0, "assets", true},       {0, "assets/a.png", true},     {0, "assets2/a.png", false},
        {0, "Assets/a.png", false}, {0, "asset", false},          {1, "logo.png", true},
        {1, "logo.png/x", false},  {1, "Logo.png", false},        {2, "src/main.qv", true},
        {2, "src/a/b/c.qv", true}, {2, "lib/src/c.qv", false},    {3, "deep/down/site.css", true},
        {3, "site.CSS", false},
    };
    for (const auto& c : cases) EXPECT_EQ(watch_pattern_matches(p[c.pattern], c.path), c.matches) << c.path;
}

TEST(WatchRoots, InsertMergesRecursiveFlag) {
    WatchRoots roots;
    watch_roots_insert(roots, "/p//assets", false);
    watch_roots_insert(roots, "/p/assets", true);
    // A later false does not take back the recursive flag set by the call before.
    watch_roots_insert(roots, "/p/assets", false);
    watch_roots_insert(roots, "/p/src", false);
    watch_roots_insert(roots, "/p/Src", true);
    ASSERT_EQ(roots.size(), 3u);
    const WatchRoot& assets = roots.at("/p/assets");
    EXPECT_TRUE(assets.recursive);
    // Compared as native text, because std::filesystem::path equality ignores doubled separators
    // and would accept "/p/assets" as well.
    EXPECT_EQ(assets.path.native(), "/p//assets");  // the path first given
    EXPECT_FALSE(roots.at("/p/src").recursive);
    EXPECT_TRUE(roots.at("/p/Src").recursive);
}

}  // namespace
}  // namespace qv
