// The static file handler: files, folders and listings, what a request can
// never reach outside the folder, pre-compressed siblings, ranges and
// conditional requests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "net/web/web_http_date.h"
#include "net/web/web_open_beneath.h"
#include "net/web/web_static_files.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Builds a small folder tree on disk for each test and sends requests straight to the handler,
// with no server or socket. Tests call get() for a response, then body() and header() to read it
// in a form that compares as text. folder_ holds the settings passed to the handler, so a test may
// change it between requests, as the listing test does.
class WebStaticFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/qv_web_static_XXXXXX";
        base_ = ::mkdtemp(pattern);
        root_ = base_ / "static";
        fs::create_directories(root_ / "docs");
        fs::create_directories(root_ / "empty");
        write(root_ / "hello.txt", "hello static\n");
        write(root_ / "page.html", "<p>page</p>");
        // The two siblings hold plain words, not compressed data, so the body alone shows which
        // file the handler picked.
        write(root_ / "page.html.gz", "gzip bytes");
        write(root_ / "page.html.br", "brotli bytes");
        write(root_ / "docs" / "index.html", "<h1>docs</h1>");
        write(root_ / "digits.txt", "0123456789");
        write(root_ / ".hidden", "hidden");
        // This lies beside the served folder, so a response that contains it has left the folder.
        write(base_ / "secret.txt", "secret");
        // Three kinds of link: one to a file outside, one relative that stays inside, and one to
        // the parent folder, through which the secret could be named as "up/secret.txt".
        fs::create_symlink(base_ / "secret.txt", root_ / "out.txt");
        fs::create_symlink("hello.txt", root_ / "in.txt");
        fs::create_symlink(base_, root_ / "up");
        folder_ = WebStaticFolder{root_.string(), "index.html", false, std::nullopt};
    }
    // remove_all deletes links without following them, so "up", which points back at this same
    // folder, causes no loop.
    void TearDown() override { fs::remove_all(base_); }

    static void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

    WebResponse get(std::string_view path, std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string method = "GET") {
        WebRequest request;
        request.method = std::move(method);
        request.path = std::string(path);
        for (auto& [n, v] : headers) request.headers.add(n, v);
        WebResponse response;
        std::string_view rest = path;
        // The handler takes the part after the route's prefix as well as the full path.
        // "/static/docs" leaves "docs"; for the bare "/static" one character less is removed,
        // since there is no final slash and removing eight from seven would be out of bounds.
        // Paths given to get() must therefore start with "/static".
        rest.remove_prefix(std::string_view("/static/").size() - (path == "/static" ? 1 : 0));
        web_static_answer(folder_, request, rest, response);
        return response;
    }

    // A file response carries an open file with an offset and a length instead of text. Reading
    // exactly that span makes ranges checkable: offset 2 and length 3 of the digits file give
    // "234".
    static std::string body(const WebResponse& r) {
        if (!r.file) return r.body;
        std::string out(r.file->length, '\0');
        EXPECT_EQ(::pread(r.file->file->fd(), out.data(), out.size(), static_cast<off_t>(r.file->offset)),
                  static_cast<ssize_t>(out.size()));
        return out;
    }
    // "(none)" keeps a missing header distinct from one that is present but empty.
    static std::string header(const WebResponse& r, std::string_view name) {
        const std::string* v = r.headers.find(name);
        return v ? *v : "(none)";
    }

    fs::path base_;
    fs::path root_;
    WebStaticFolder folder_;
};

TEST_F(WebStaticFiles, FilesWithTheirTypesAndValidators) {
    const WebResponse r = get("/static/hello.txt");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body(r), "hello static\n");
    EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
    EXPECT_TRUE(header(r, "ETag").starts_with("\""));
    struct stat st {};
    // The expected date comes from the file itself, as its time of writing differs on every run.
    ASSERT_EQ(::stat((root_ / "hello.txt").c_str(), &st), 0);
    EXPECT_EQ(header(r, "Last-Modified"), http_date(st.st_mtim.tv_sec));
    EXPECT_EQ(header(get("/static/docs/index.html"), "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(body(get("/static/in.txt")), "hello static\n");  // a link that stays inside
    // "%69" decodes to "i", so the name is decoded before lookup; the next line shows that
    // repeated slashes count as one.
    EXPECT_EQ(body(get("/static/docs/%69ndex.html")), "<h1>docs</h1>");
    EXPECT_EQ(body(get("/static//docs///index.html")), "<h1>docs</h1>");
}

TEST_F(WebStaticFiles, NothingOutsideTheFolderIsReached) {
    // The paths try plain and encoded dots, encoded slashes and backslashes, a zero byte, absolute
    // names, links that lead out, and hidden names. The last is simply missing and gets the same
    // 404, so the status does not tell a refused path from an absent one.
    const char* paths[] = {
        "/static/../secret.txt",      "/static/%2e%2e/secret.txt",  "/static/%2E%2E/secret.txt",
        "/static/docs/../../secret.txt", "/static/..%2fsecret.txt", "/static/..%5csecret.txt",
        "/static/docs%5c..%5c..%5csecret.txt", "/static/hello.txt%00.png", "/static/%2fetc%2fpasswd",
        "/static/%2Ftmp", "/static/out.txt", "/static/up/secret.txt", "/static/.hidden", "/static/%2ehidden",
        "/static/missing.txt",
    };
    for (const char* path : paths) {
        const WebResponse r = get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_FALSE(r.file) << path;
    }
}

// The served folder is kept open between requests, yet a folder swapped in
// under its name (a new release behind a link) is what the next request
// reads, as is a file changed in place.
TEST_F(WebStaticFiles, AFolderSwappedUnderItsNameIsServedAnew) {
    const fs::path releases = base_ / "releases";
    fs::create_directories(releases / "one");
    fs::create_directories(releases / "two");
    write(releases / "one" / "v.txt", "one");
    write(releases / "two" / "v.txt", "two");
    const fs::path current = base_ / "current";
    fs::create_directory_symlink(releases / "one", current);
    WebStaticFolder served{current.string(), "index.html", false, std::nullopt};
    // The fixture's get() uses folder_, so this sends the request to the folder under test. The
    // settings object stays the same throughout; only what its path names on disk changes.
    const auto read = [&] {
        WebRequest request;
        request.method = "GET";
        request.path = "/static/v.txt";
        WebResponse response;
        web_static_answer(served, request, "v.txt", response);
        return body(response);
    };
    EXPECT_EQ(read(), "one");
    // The repeat asks again with nothing changed, before the swap tests whether an earlier open
    // folder is wrongly reused.
    EXPECT_EQ(read(), "one");
    fs::remove(current);
    fs::create_directory_symlink(releases / "two", current);
    EXPECT_EQ(read(), "two");
    // Removing the link leaves its target alone. The name then becomes a real folder, so both a
    // link to another link and a link to a folder are covered.
    fs::remove(current);
    fs::rename(releases / "one", current);
    EXPECT_EQ(read(), "one");
    fs::remove_all(current);
    // With the folder gone no file is attached, and the body is empty.
    EXPECT_EQ(read(), "");
}

// A folder whose path holds no link is opened in by name; it stays
// confined, and follows its name as it is swapped to a link and back.
TEST_F(WebStaticFiles, AFolderWithoutLinksStaysConfinedAndFollowsItsName) {
    const fs::path site = base_ / "site";
    fs::create_directories(site);
    fs::create_directories(base_ / "two");
    write(site / "v.txt", "one");
    write(base_ / "two" / "v.txt", "two");
    // The call returns a descriptor, or a negative value with the reason in errno. EXDEV marks a
    // path that leaves the folder, which lets these checks tell refusal from absence, unlike the
    // handler's 404. The caller closes the descriptor.
    const auto read = [&](const std::string& relative) {
        const int fd = web_open_beneath(site.string(), relative);
        if (fd < 0) return std::string(errno == EXDEV ? "(outside)" : "(none)");
        char text[16];
        const ssize_t n = ::pread(fd, text, sizeof text, 0);
        ::close(fd);
        return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    };
    EXPECT_EQ(read("v.txt"), "one");
    EXPECT_EQ(read("../secret.txt"), "(outside)");
    // This path ends back inside the folder, but it climbs above it on the way, and that is enough
    // to refuse it.
    EXPECT_EQ(read("../two/../site/v.txt"), "(outside)");
    // The real folder is moved aside and a link takes its name; later the folder is moved back.
    // Each read must follow the name as it is then.
    fs::rename(site, base_ / "one");
    fs::create_directory_symlink(base_ / "two", site);
    EXPECT_EQ(read("v.txt"), "two");
    fs::remove(site);
    fs::rename(base_ / "one", site);
    EXPECT_EQ(read("v.txt"), "one");
    fs::create_symlink(base_ / "secret.txt", site / "out.txt");
    // Here the last part of the path is itself a link to a file outside. The read after its
    // removal shows that a refusal does not spoil later opens.
    EXPECT_EQ(read("out.txt"), "(outside)");
    fs::remove(site / "out.txt");
    EXPECT_EQ(read("v.txt"), "one");
    EXPECT_EQ(read("missing.txt"), "(none)");
}

TEST_F(WebStaticFiles, ConfinementHoldsWithoutTheKernelsResolution) {
    // The switch is not part of the fixture, so it must be turned back on at the end or later
    // tests would run without the kernel's resolution. The checks between are EXPECTs, which do
    // not leave the test early, so the last line is reached.
    web_open_beneath_use_kernel_for_test(false);
    EXPECT_EQ(get("/static/out.txt").status, 404);
    EXPECT_EQ(get("/static/up/secret.txt").status, 404);
    EXPECT_EQ(body(get("/static/in.txt")), "hello static\n");
    web_open_beneath_use_kernel_for_test(true);
}

TEST_F(WebStaticFiles, Folders) {
    WebResponse r = get("/static/docs");
    // Without the final slash, a browser would resolve the page's relative links against
    // "/static/" instead of "/static/docs/", hence the redirect.
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(header(r, "Location"), "/static/docs/");
    EXPECT_EQ(body(get("/static/docs/")), "<h1>docs</h1>");
    // No index file and listing off gives 404; the same folder answers 200 once listing is on.
    EXPECT_EQ(get("/static/empty/").status, 404);
    folder_.list = true;
    // The top folder has no index.html, so a listing is produced here instead of a file.
    r = get("/static/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<a href=\"docs/\">docs/</a>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<a href=\"hello.txt\">hello.txt</a>"), std::string::npos);
    EXPECT_EQ(r.body.find(".hidden"), std::string::npos);
    EXPECT_LT(r.body.find("empty/"), r.body.find("hello.txt"));  // folders first
    EXPECT_EQ(get("/static/empty/").status, 200);
}

TEST_F(WebStaticFiles, PrecompressedSiblingsByAcceptEncoding) {
    struct Case {
        const char* accept;
        const char* body;
        const char* encoding;
    };
    // Brotli wins whenever it is allowed, whatever the order in the header. "q=0" rules a coding
    // out, and "*" covers only those not named: "*, br;q=0" refuses brotli and so falls to gzip.
    // With no usable sibling the plain page is sent without the encoding header.
    const Case cases[] = {
        {"gzip, deflate, br", "brotli bytes", "br"},
        {"gzip", "gzip bytes", "gzip"},
        {"br;q=0, gzip;q=0.5", "gzip bytes", "gzip"},
        {"*", "brotli bytes", "br"},
        {"*, br;q=0", "gzip bytes", "gzip"},
        {"identity", "<p>page</p>", "(none)"},
        {"zstd, deflate", "<p>page</p>", "(none)"},
    };
    for (const Case& c : cases) {
        const WebResponse r = get("/static/page.html", {{"accept-encoding", c.accept}});
        EXPECT_EQ(body(r), c.body) << c.accept;
        EXPECT_EQ(header(r, "Content-Encoding"), c.encoding) << c.accept;
        // The type stays that of the page, not of the ".br" or ".gz" file that was read.
        EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8") << c.accept;
    }
    EXPECT_EQ(header(get("/static/page.html", {{"accept-encoding", "br"}}), "Vary"), "Accept-Encoding");
    // The variants need different tags, or a cache could take one encoding's bytes for the
    // other's.
    EXPECT_NE(header(get("/static/page.html", {{"accept-encoding", "br"}}), "ETag"),
              header(get("/static/page.html"), "ETag"));
}

TEST_F(WebStaticFiles, Ranges) {
    struct Case {
        const char* range;
        int status;
        const char* body;
        const char* content_range;
    };
    // Both ends are inclusive, so "2-4" is three bytes of ten. "-3" means the last three, starting
    // at 7, and an end past the file is cut to 9. A start at 10 or a suffix of zero selects
    // nothing and gives 416. A reversed range, several ranges or another unit are ignored, and the
    // whole file is sent with 200.
    const Case cases[] = {
        {"bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
        {"bytes=10-", 416, "", "bytes */10"},
        {"bytes=-0", 416, "", "bytes */10"},
        {"bytes=4-2", 200, "0123456789", "(none)"},
        {"bytes=0-1,4-5", 200, "0123456789", "(none)"},
        {"lines=1-2", 200, "0123456789", "(none)"},
    };
    for (const Case& c : cases) {
        const WebResponse r = get("/static/digits.txt", {{"range", c.range}});
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(body(r), c.body) << c.range;
        EXPECT_EQ(header(r, "Content-Range"), c.content_range) << c.range;
    }
    const std::string tag = header(get("/static/digits.txt"), "ETag");
    // A matching tag lets the range apply; with an old tag the client's partial copy is out of
    // date, so it gets the whole file.
    EXPECT_EQ(get("/static/digits.txt", {{"range", "bytes=0-0"}, {"if-range", tag}}).status, 206);
    EXPECT_EQ(get("/static/digits.txt", {{"range", "bytes=0-0"}, {"if-range", "\"old\""}}).status, 200);
}

TEST_F(WebStaticFiles, ConditionalRequests) {
    const WebResponse first = get("/static/hello.txt");
    const std::string tag = header(first, "ETag");
    const std::string modified = header(first, "Last-Modified");
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    // If-None-Match accepts a list, a weak "W/" form and "*"; any match gives 304. When it is
    // present the date is not consulted, so a differing tag gives 200 even with a current date.
    // The If-Match and If-Unmodified-Since rows work the other way: a failed condition gives 412.
    const Case cases[] = {
        {{{"if-none-match", tag}}, 304},
        {{{"if-none-match", "\"a\", W/" + tag}}, 304},
        {{{"if-none-match", "*"}}, 304},
        {{{"if-none-match", "\"other\""}}, 200},
        {{{"if-modified-since", modified}}, 304},
        {{{"if-modified-since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
        {{{"if-none-match", "\"other\""}, {"if-modified-since", modified}}, 200},  // the tag decides
        {{{"if-match", "\"other\""}}, 412},
        {{{"if-match", tag}}, 200},
        {{{"if-unmodified-since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 412},
    };
    for (const Case& c : cases) {
        const WebResponse r = get("/static/hello.txt", c.headers);
        EXPECT_EQ(r.status, c.status) << c.headers[0].first << ": " << c.headers[0].second;
        // A 304 sends no file but still repeats the tag, so the client can tell which copy remains
        // valid.
        if (r.status == 304) {
            EXPECT_FALSE(r.file);
            EXPECT_EQ(header(r, "ETag"), tag);
        }
    }
}

}  // namespace
}  // namespace qv
