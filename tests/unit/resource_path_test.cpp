// Requested resource paths, files kept inside their project folder (links
// included), and the responses of the `qv` scheme.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "bundle/resource_path.h"
#include "bundle/resource_response.h"
#include "entry_child_process.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

TEST(ResourcePath, RequestedPathsAreCheckedWithTheProductsPathRules) {
    const struct {
        std::string path;
        std::string outcome;
    } cases[] = {
        {"index.html", ""},
        {"./assets/app.js", ""},
        {"assets\\app.js", ""},
        {"a/./b", ""},
        {"  ", "Resource path cannot be empty"},
        {"", "Resource path cannot be empty"},
        {std::string("a\0b", 3), "Resource path contains a null byte: " + std::string("a\0b", 3)},
        {"C:/windows", "Absolute resource paths cannot be read: C:/windows"},
        {"\\\\server\\share\\x", "Absolute resource paths cannot be read: \\\\server\\share\\x"},
        {"/etc/passwd", "Rooted resource paths cannot be read: /etc/passwd"},
        {"\\x", "Rooted resource paths cannot be read: \\x"},
        {"C:x", "Rooted resource paths cannot be read: C:x"},
        {"a/../b", "Resource paths containing .. cannot be read: a/../b"},
        {"..\\secret", "Resource paths containing .. cannot be read: ..\\secret"},
    };
    for (const auto& c : cases) {
        auto checked = validate_resource_path(c.path);
        EXPECT_EQ(checked ? "" : checked.error().display_text(), c.outcome.empty() ? "" : "Bundle error: " + c.outcome)
            << c.path;
        if (!checked) EXPECT_EQ(checked.error().kind(), DesktopErrorKind::Bundle);
    }
}

TEST(ResourcePath, FilesResolveOnlyInsideTheRoot) {
    const fs::path dir = make_temp_dir();
    const fs::path root = dir / "project";
    const fs::path outside = dir / "outside";
    fs::create_directories(root / "assets");
    fs::create_directories(outside);
    std::ofstream(root / "assets" / "app.js") << "js";
    std::ofstream(outside / "secret.txt") << "secret";
    fs::create_directory_symlink(outside, root / "escape");
    fs::create_symlink(root / "assets" / "app.js", root / "alias.js");
    fs::create_directory_symlink("assets", root / "inner");
    const std::string real_root = fs::canonical(root).string();
    const struct {
        std::string path;
        std::string outcome;  // the resolved path below the root, or the error
    } cases[] = {
        {"assets/app.js", "assets/app.js"},
        {"assets\\app.js", "assets/app.js"},
        {"./assets/./app.js", "assets/app.js"},
        {"alias.js", "assets/app.js"},
        {"inner/app.js", "assets/app.js"},
        {"escape/secret.txt", "Bundle error: Resources outside the project directory cannot be read: " +
                                  fs::canonical(outside / "secret.txt").string()},
        {"missing.txt", "I/O error: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto resolved = resolve_within_root(root, c.path);
        const std::string outcome =
            resolved ? fs::relative(resolved.value(), real_root).string() : resolved.error().display_text();
        EXPECT_EQ(outcome, c.outcome) << c.path;
    }
    auto no_root = resolve_within_root(dir / "none", "a");
    ASSERT_FALSE(no_root);
    EXPECT_EQ(no_root.error().kind(), DesktopErrorKind::Io);
    fs::remove_all(dir);
}

TEST(ResourceResponse, ContentTypesAndBuilders) {
    const struct {
        const char* path;
        const char* type;
    } cases[] = {
        {"index.html", "text/html; charset=utf-8"}, {"old/page.htm", "text/html; charset=utf-8"},
        {"app.JS", "application/javascript; charset=utf-8"}, {"site.css", "text/css; charset=utf-8"},
        {"data.json", "application/json; charset=utf-8"}, {"a.png", "image/png"}, {"a.jpg", "image/jpeg"},
        {"a.JPEG", "image/jpeg"}, {"a.gif", "image/gif"}, {"a.svg", "image/svg+xml"}, {"a.webp", "image/webp"},
        {"favicon.ico", "image/x-icon"}, {"m.wasm", "application/wasm"}, {"notes.txt", "text/plain; charset=utf-8"},
        {"blob.bin", "application/octet-stream"}, {"README", "application/octet-stream"},
        {"v1.2/README", "application/octet-stream"}, {"mod.mjs", "application/octet-stream"},
        {".html", "application/octet-stream"}, {"name.", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        const ResourceResponse response = resource_response(c.path, "bytes");
        EXPECT_EQ(response.content_type, c.type) << c.path;
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "bytes");
        EXPECT_EQ(response.cache_control, "no-cache");
    }
    const ResourceResponse page = html_ok_response("<p>x</p>");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<p>x</p>");
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(page.cache_control, "no-cache");
    const ResourceResponse error = resource_error_response(404, "Resource `a<b>` does not exist");
    EXPECT_EQ(error.status, 404);
    EXPECT_EQ(error.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(error.cache_control, "no-cache");
    EXPECT_NE(error.body.find("<title>QV App Resource Error</title>"), std::string::npos);
    EXPECT_NE(error.body.find("Resource `a&lt;b&gt;` does not exist"), std::string::npos);
}

TEST(ResourcePath, HexDigits) {
    // Every byte: a digit exactly when the C library calls it one, with its value.
    for (int b = 0; b < 256; ++b) {
        const auto value = hex_digit_value(static_cast<std::uint8_t>(b));
        ASSERT_EQ(value.has_value(), std::isxdigit(b) != 0) << b;
        if (value) EXPECT_EQ(*value, std::stoi(std::string(1, static_cast<char>(b)), nullptr, 16)) << b;
    }
    EXPECT_EQ(hex_digit_value('a'), 10);
    EXPECT_EQ(hex_digit_value('A'), 10);
    EXPECT_FALSE(hex_digit_value('g'));
}

}  // namespace
}  // namespace qv::test
