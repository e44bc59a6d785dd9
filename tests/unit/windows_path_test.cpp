// The product's path grammar, as configurations and packages are checked
// against it on every operating system.
#include <gtest/gtest.h>

#include <string>

#include "bundle/windows_path.h"

namespace qv {
namespace {

// Components as letters: P prefix, R root, C ".", D "..", and the names.
std::string shape(std::string_view text) {
    const WindowsPath path = parse_windows_path(text);
    std::string out;
    for (const auto& c : path.components) {
        if (!out.empty()) out += ' ';
        switch (c.kind) {
            // The prefix keeps its spelling, so `C:\x` and `c:/x` give `P:C:` and `P:c:`, while
            // both roots print as a bare R whichever slash was written.
            case PathComponentKind::Prefix: out += "P:" + std::string(c.text); break;
            case PathComponentKind::Root: out += "R"; break;
            case PathComponentKind::CurrentDir: out += "C"; break;
            case PathComponentKind::ParentDir: out += "D"; break;
            case PathComponentKind::Normal: out += std::string(c.text); break;
        }
    }
    // Absoluteness is asked of the path, not worked out from the letters: `/etc/passwd` has a root
    // but no mark, `C:x` has a prefix and no mark, and `//server/share` is absolute without an R.
    return out + (path.absolute() ? " [abs]" : "");
}

// A "." survives only at the front (`./a` gives `C a`, `a//b/./c/` gives `a b c`), and ".." is
// kept, not folded. After `\\?\` a forward slash no longer separates, so `a/b` stays one name.
TEST(WindowsPath, ComponentsAndAbsoluteness) {
    const struct {
        const char* text;
        const char* shape;
    } cases[] = {
        {"", ""},
        {"index.html", "index.html"},
        {"assets\\css/site.css", "assets css site.css"},
        {"a//b/./c/", "a b c"},
        {"./a", "C a"},
        {"a/../b", "a D b"},
        {"..\\..\\x", "D D x"},
        {"/etc/passwd", "R etc passwd"},
        {"\\x", "R x"},
        {"C:\\x", "P:C: R x [abs]"},
        {"c:/x", "P:c: R x [abs]"},
        {"C:x", "P:C: x"},
        {"1:x", "1:x"},
        {"\\\\server\\share\\f", "P:\\\\server\\share R f [abs]"},
        {"//server/share", "P://server/share [abs]"},
        {"\\\\.\\COM1", "P:\\\\.\\COM1 [abs]"},
        {"\\\\?\\C:\\x", "P:\\\\?\\C: R x [abs]"},
        {"\\\\?\\UNC\\srv\\sh\\f", "P:\\\\?\\UNC\\srv\\sh R f [abs]"},
        {"\\\\?\\pipe\\a/b", "P:\\\\?\\pipe R a/b [abs]"},
        {"a:b/c", "P:a: b c"},
    };
    for (const auto& c : cases) EXPECT_EQ(shape(c.text), c.shape) << c.text;
}

}  // namespace
}  // namespace qv
