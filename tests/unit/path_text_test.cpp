// Path values and the lexical normalisations, by POSIX rules: "/" separates,
// a leading "/" is the root, a backslash is an ordinary character.
#include <gtest/gtest.h>

#include "lang/chunk.h"
#include "libs/path/path_module.h"
#include "libs/path/path_text.h"
#include "value_test_support.h"

namespace qv {
namespace {

using namespace test_values;

// Puts result and failure into one string, so a table row can expect either. Values that are not
// text, such as the booleans of is_absolute, are compared in their printed form, "true" or
// "false".
std::string call(std::string_view text, std::string_view name, std::vector<Value> args = {}) {
    auto r = path_module_call(text, name, args);
    return r ? value_to_string(*r) : "error: " + r.error();
}

// join and normalize resolve "." and "..", while dirname cuts the text as written: "a//x/./b"
// gives "a//x". A ".." at the root is dropped, and a path that cancels out becomes the empty text.
// A leading dot does not start an extension, so ".profile" is all filename, and "name." has an
// empty extension.
TEST(PathMethods, Table) {
    struct Case {
        std::string_view text, method;
        std::vector<Value> args;
        std::string expected;
    };
    // A vector and not an array of literals, as each row owns its argument list; rows without
    // arguments pass an empty one.
    const std::vector<Case> cases = {
        {"", "join", {S("a"), S("b")}, "a/b"},
        {"base", "join", {S("a"), S("b")}, "base/a/b"},
        {"base/", "join", {S("a")}, "base/a"},
        {"x/y", "join", {S("..")}, "x"},
        {"x/y", "join", {S("/abs"), S("c")}, "/abs/c"},  // an absolute argument discards the base
        {"x", "join", {I(1), S(""), S("./z")}, "x/1/z"},
        {"/", "join", {S(".."), S("a")}, "/a"},
        {"", "normalize", {}, ""},
        {"../../a", "normalize", {}, "../../a"},
        {"/..", "normalize", {}, "/"},
        {"/../../x", "normalize", {}, "/x"},
        {"a/./b/../c", "normalize", {}, "a/c"},
        {"./a//b/", "normalize", {}, "a/b"},
        {"a/..", "normalize", {}, ""},
        {"a\\b/../c\\d", "normalize", {}, "c\\d"},
        {"", "dirname", {}, ""},
        {"a", "dirname", {}, ""},
        {"a/b/", "dirname", {}, "a"},
        {"a//x/./b", "dirname", {}, "a//x"},  // as written, not normalised
        {"/a", "dirname", {}, "/"},
        {"//a", "dirname", {}, "/"},
        {"/", "dirname", {}, ""},
        {"./a", "dirname", {}, "."},
        {"a/..", "dirname", {}, "a"},
        {"dir\\sub\\f", "dirname", {}, ""},
        {"a/b.txt", "basename", {}, "b.txt"},
        {"a/..", "basename", {}, ""},
        {"/", "basename", {}, ""},
        {".", "basename", {}, ""},
        {"a/b/.", "basename", {}, "b"},
        {"archive.tar.gz", "filename", {}, "archive.tar"},
        {"archive.tar.gz", "extension", {}, "gz"},
        {".profile", "filename", {}, ".profile"},
        {".profile", "extension", {}, ""},
        {"name.", "filename", {}, "name"},
        {"name.", "extension", {}, ""},
        {"v1.2/readme", "extension", {}, ""},
        {"..", "filename", {}, ""},
        {"/", "extension", {}, ""},
        {"/etc", "is_absolute", {}, "true"},
        {"etc", "is_absolute", {}, "false"},
        {"\\etc", "is_absolute", {}, "false"},
        {"etc", "is_relative", {}, "true"},
        {"a\\b//c/", "to_string", {}, "a\\b//c/"},
        {"a", "frobnicate", {}, "error: path has no method `frobnicate`"},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.text, c.method, c.args), c.expected) << c.text << " " << c.method;
}

// This function differs from the normalize method in two ways: a path that cancels out becomes "."
// instead of the empty text, and a ".." after the root is kept, so "/.." stays "/..". In
// "/../a/.." the last ".." removes a and the first remains.
TEST(PathNormalizeLexical, Table) {
    struct Case {
        std::string_view path, expected;
    };
    const Case cases[] = {
        {".", "."},           {"", "."},           {"a/..", "."},          {"../..", "../.."},
        {"a/../../b", "../b"}, {"/..", "/.."},     {"/../..", "/../.."},   {"/../a/..", "/.."},
        {"/a/./b/", "/a/b"},  {"//a//b", "/a/b"},  {"./x", "x"},           {"a\\..", "a\\.."},
    };
    for (const Case& c : cases) EXPECT_EQ(path_normalize_lexical(c.path), c.expected) << c.path;
}

// The Vm normalises its root on its own (it cannot use this module); the two
// agree except for a ".." right after the root, which the Vm drops.
TEST(PathNormalizeLexical, AgreesWithTheVmRoot) {
    const std::string_view same[] = {".", "", "a/..", "../..", "a/../../b", "/a/./b/", "//a//b", "./x",
                                     "a/b/../c", "/srv/app/../lib", "x/./", "../a/../b"};
    // Both sides run on the same input, so a change to either normalisation alone shows up here.
    // The rows leave out ".." directly after the root, the one case where the results part,
    // checked just below.
    for (std::string_view p : same) EXPECT_EQ(Vm::with_root_str(p).root_path, path_normalize_lexical(p)) << p;
    EXPECT_EQ(Vm::with_root_str("/..").root_path, "/");
    EXPECT_EQ(path_normalize_lexical("/.."), "/..");
}

TEST(PathBuiltin, HoldsTheDisplayText) {
    Vm vm;
    Ref<Chunk> chunk = chunk_new();
    // Called without arguments, the builtin still returns a path, one with empty text.
    auto none = vm.call_builtin(*chunk, "path", {}, 0);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->is(ValueKind::Path));
    EXPECT_EQ(none->text(), "");
    // A number is accepted and its printed form becomes the path, so 12 gives "12".
    auto number = vm.call_builtin(*chunk, "path", {I(12)}, 0);
    ASSERT_TRUE(number.ok());
    EXPECT_EQ(value_to_string(*number), "12");
    // The method call goes through the Vm here, which must pass on the module's own message
    // unchanged.
    auto method = vm.call_method(*chunk, *number, "nope", false, {}, 0);
    ASSERT_FALSE(method.ok());
    EXPECT_EQ(method.error().message, "path has no method `nope`");
}

}  // namespace
}  // namespace qv
