// The qv scheme's answers: origins, paths and their escapes, the built-in
// pages, content types and the single-page fallback, over a real folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/shell/protocol_handler.h"
#include "bundle/desktop_error.h"
#include "entry_child_process.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Tests run against a folder that SetUp fills anew, wrapped in a DirectorySource. get() builds a
// view from that source, a mode, an entry and an optional error page, and passes it with one URI
// to app_protocol_respond; the tests then compare status, body and headers. The folder holds a
// link to its own parent, and a file beside the folder plays the part of the data that must not
// come out, so TearDown has two things to remove.
class ProtocolHandler : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test::make_temp_dir();
        write("index.html", "<p>home</p>");
        write("app/start.html", "<p>start</p>");
        // The space has to be asked for as %20, and the upper-case extension must still give
        // image/png.
        write("assets/a b.PNG", "png");
        write("中文.txt", "text");
        write("script.JS", "js");
        write("plain", "bytes");
        fs::create_directory(root_ / "outside");
        // Lands beside root_, not in it, so removing root_ would leave it behind.
        write("../outside-secret.txt", "secret");
        fs::create_directory_symlink(root_.parent_path(), root_ / "up");
        source_ = DirectorySource{root_};
    }
    void TearDown() override {
        fs::remove(root_.parent_path() / "outside-secret.txt");
        // remove_all deletes the link `up` itself and does not follow it, so the parent folder
        // keeps its contents.
        fs::remove_all(root_);
    }
    void write(const std::string& name, const std::string& bytes) {
        // Names may carry folders, as in assets/a b.PNG; for a plain name this is root_, which
        // exists already.
        fs::create_directories((root_ / name).parent_path());
        // The temporary stream closes at the end of the statement, so the bytes are written before
        // a test reads them.
        std::ofstream(root_ / name, std::ios::binary) << bytes;
    }
    ResourceResponse get(std::string_view uri, std::string_view mode = "static", std::string_view entry = "index.html",
                         const std::optional<std::string>& error_page = std::nullopt) {
        const ProtocolView view{source_, mode, entry, error_page};
        return app_protocol_respond(uri, view);
    }

    fs::path root_;
    AppSource source_;
};

TEST_F(ProtocolHandler, ResourcesWithTheirContentTypes) {
    // No path and a bare slash both give the entry page; query, fragment, doubled slash and `.`
    // segment do not change which file is found. Hex digits in escapes may be of either case.
    const struct {
        const char* uri;
        int status;
        const char* body;
        const char* type;
    } cases[] = {
        {"qv://app/", 200, "<p>home</p>", "text/html; charset=utf-8"},
        {"qv://app", 200, "<p>home</p>", "text/html; charset=utf-8"},
        {"qv://app/app/start.html?x=1#top", 200, "<p>start</p>", "text/html; charset=utf-8"},
        {"qv://app//app/start.html", 200, "<p>start</p>", "text/html; charset=utf-8"},
        {"qv://app/assets/a%20b.PNG", 200, "png", "image/png"},
        {"qv://app/%E4%B8%AD%e6%96%87.txt", 200, "text", "text/plain; charset=utf-8"},
        {"qv://app/script.JS", 200, "js", "application/javascript; charset=utf-8"},
        {"qv://app/plain", 200, "bytes", "application/octet-stream"},
        {"qv://app/./index.html", 200, "<p>home</p>", "text/html; charset=utf-8"},
        // A route of a single-page application gets the entry page.
        {"qv://app/dashboard/users", 200, "<p>home</p>", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        const ResourceResponse r = get(c.uri);
        EXPECT_EQ(r.status, c.status) << c.uri;
        EXPECT_EQ(r.body, c.body) << c.uri;
        EXPECT_EQ(r.content_type, c.type) << c.uri;
        EXPECT_EQ(r.cache_control, "no-cache") << c.uri;
    }
}

TEST_F(ProtocolHandler, RefusedRequests) {
    // 403 is for a wrong scheme, a host that is not exactly `app`, and paths that, once decoded,
    // climb out or hold a backslash or drive letter: a%2F..%2F..%2F becomes a/../../ and is judged
    // as that. 400 is for text that gives no usable name: broken escapes, bytes that are not
    // UTF-8, a NUL.
    const struct {
        const char* uri;
        int status;
    } cases[] = {
        {"qv://other/index.html", 403},
        {"qv://APP/index.html", 403},
        {"http://app/index.html", 403},
        {"https://127.0.0.1/index.html", 403},
        {"file:///etc/passwd", 403},
        {"nonsense", 403},
        {"qv://app/%2e%2e/outside-secret.txt", 403},
        {"qv://app/a%2F..%2F..%2Foutside-secret.txt", 403},
        {"qv://app/..%5coutside-secret.txt", 403},
        {"qv://app/C:%5cWindows", 403},
        {"qv://app/C:x", 403},
        {"qv://app/%5c%5cserver%5cshare", 403},
        {"qv://app/%zz", 400},
        {"qv://app/a%4", 400},
        {"qv://app/a%", 400},
        {"qv://app/%ff.txt", 400},
        {"qv://app/a%00b", 400},
    };
    for (const auto& c : cases) {
        const ResourceResponse r = get(c.uri);
        EXPECT_EQ(r.status, c.status) << c.uri;
        EXPECT_NE(r.body.find("Invalid resource path"), std::string::npos) << c.uri;
        EXPECT_NE(r.body.find("QV App Resource Error"), std::string::npos) << c.uri;
        EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
    }
    // A link inside the project that leads out of it is refused, though the
    // path names no parent folder.
    const ResourceResponse linked = get("qv://app/up/outside-secret.txt");
    // 404 and not 403: the path's text breaks no rule, and the refusal comes from the lookup.
    EXPECT_EQ(linked.status, 404);
    // The file name contains `secret` too, so the search is for the contents followed by a closing
    // tag.
    EXPECT_EQ(linked.body.find("secret</"), std::string::npos);
    EXPECT_NE(linked.body.find("Resources outside the project directory cannot be read"), std::string::npos);
}

TEST_F(ProtocolHandler, MissingFilesAndTheFallbackRule) {
    // Unlike dashboard/users above, this name has an extension, and the entry page is not sent in
    // its place.
    const ResourceResponse js = get("qv://app/missing.js");
    EXPECT_EQ(js.status, 404);
    EXPECT_NE(js.body.find("Resource `missing.js` does not exist or cannot be read: I/O error: "), std::string::npos)
        << js.body;
    // Only static applications fall back, and never to a missing entry.
    EXPECT_EQ(get("qv://app/dashboard", "server", "http://127.0.0.1:1/").status, 404);
    // In server mode the entry is a URL, so even the root path has no file to give.
    EXPECT_EQ(get("qv://app/", "server", "http://127.0.0.1:1/").status, 404);
    EXPECT_EQ(get("qv://app/dashboard", "static", "gone.html").status, 404);
    // A leading slash in the entry counts from the project folder, not from the root of the file
    // system.
    EXPECT_EQ(get("qv://app/", "static", "/app/start.html").body, "<p>start</p>");
}

TEST_F(ProtocolHandler, TheBuiltInPages) {
    // No file has this path; the body can only come from the text handed in with the view.
    const ResourceResponse stored = get("qv://app/__qv_error__/error.html", "static", "index.html",
                                        std::string("<h1>start failed</h1>"));
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(stored.body, "<h1>start failed</h1>");
    // Without a stored page the path is looked up like any other.
    EXPECT_EQ(get("qv://app/__qv_error__/error.html").status, 404);
    const ResourceResponse overlay = get("qv://app/__qv_screen_overlay.html");
    EXPECT_EQ(overlay.status, 200);
    EXPECT_EQ(overlay.content_type, "text/html; charset=utf-8");
    // Needs no view, only the error, whose own `Runtime error: ` prefix stays in the page after
    // the heading.
    const ResourceResponse down = protocol_state_unavailable(DesktopError::runtime("desktop runtime state lock is poisoned"));
    EXPECT_EQ(down.status, 500);
    EXPECT_NE(down.body.find("Desktop runtime unavailable: Runtime error: desktop runtime state lock is poisoned"),
              std::string::npos);
}

}  // namespace
}  // namespace qv
