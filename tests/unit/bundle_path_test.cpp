// The package path of a project-relative file, read with the product's path
// grammar.
#include <gtest/gtest.h>

#include "bundle/bundle_path.h"

namespace qv {
namespace {

// Runs a table of project-relative paths through bundle_path_from_relative and compares each
// outcome with one string. The string is the normalized path when the call succeeds and the error
// text when it fails. The rows cover separators, dot components, absolute and drive forms, and
// bytes that are not UTF-8.
TEST(BundlePath, FromRelative) {
    // Bad bytes show up in the error text as U+FFFD, which is \xef\xbf\xbd in UTF-8. The two bytes
    // \xc0\xaf give two of them.
    const struct {
        const char* relative;
        const char* result;  // the package path, or the Bundle error's text
    } cases[] = {
        {"index.html", "index.html"},
        {"assets/css/site.css", "assets/css/site.css"},
        {"assets\\css\\site.css", "assets/css/site.css"},
        {"./a/./b", "a/b"},
        {"a//b/", "a/b"},
        {"Dist/App.QVR", "Dist/App.QVR"},
        {"d\xc3\xa9j\xc3\xa0/vu.txt", "d\xc3\xa9j\xc3\xa0/vu.txt"},
        {"a/../b", "Bundle path cannot contain ..: a/../b"},
        {"..", "Bundle path cannot contain ..: .."},
        {"/etc/passwd", "Bundle path must be relative: /etc/passwd"},
        {"\\x", "Bundle path must be relative: \\x"},
        {"C:x", "Bundle path must be relative: C:x"},
        {"c:/x", "Bundle path must be relative: c:/x"},
        {"\\\\server\\share\\f", "Bundle path must be relative: \\\\server\\share\\f"},
        {"\\\\.\\COM1", "Bundle path must be relative: \\\\.\\COM1"},
        {"a/\xff.txt", "Resource path is not valid UTF-8: a/\xef\xbf\xbd.txt"},
        {"\xc0\xaf", "Resource path is not valid UTF-8: \xef\xbf\xbd\xef\xbf\xbd"},
        // The first offending component decides.
        {"\xff/../x", "Resource path is not valid UTF-8: \xef\xbf\xbd/../x"},
        {"../\xff", "Bundle path cannot contain ..: ../\xef\xbf\xbd"},
        {"", "Bundle path cannot be empty"},
        {".", "Bundle path cannot be empty"},
        {"./", "Bundle path cannot be empty"},
    };
    for (const auto& c : cases) {
        auto path = bundle_path_from_relative(c.relative);
        // A row does not mark which outcome it expects. If a/../b were accepted, its path would be
        // compared with the error text and the row would still fail.
        if (path) {
            EXPECT_EQ(path.value(), c.result) << c.relative;
        } else {
            EXPECT_EQ(path.error().kind(), DesktopErrorKind::Bundle) << c.relative;
            EXPECT_EQ(path.error().text(), c.result) << c.relative;
        }
    }
}

}  // namespace
}  // namespace qv
