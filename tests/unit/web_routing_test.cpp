// The routing tree: route patterns, host filters, the order sites and routes
// are tried in, the session cookie on every routed answer, the error
// catcher, and HTTP dates.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>

#include "net/web/web_http_date.h"
#include "net/web/web_json.h"
#include "net/web/web_route_pattern.h"
#include "net/web/web_router.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(WebRoutePattern, MatchesSegmentBySegment) {
    struct Case {
        const char* pattern;
        const char* path;
        // An empty string means a match that took nothing, which is not the same as no match.
        const char* taken;  // nullptr: no match
    };
    // `{**}` takes the rest of the path, even an empty one, `{*+}` needs something to take, and
    // `{name}` or `{*}` takes exactly one segment. Fixed segments are compared after decoding, so
    // `%73tatic` equals `static`, but the part taken stays encoded: `x/%20y`.
    const Case cases[] = {
        {"/static/{**}", "/static/a/b.txt", "a/b.txt"},
        {"/static/{**}", "/static", ""},
        {"/static/{**rest}", "/static/", ""},
        {"/static/{**}", "/statics/a", nullptr},
        {"/static/{**}", "/%73tatic/a", "a"},
        {"/static/{*+}", "/static", nullptr},
        {"/static/{*+p}", "/static/x/%20y", "x/%20y"},
        {"/files/{name}", "/files/a.txt", "a.txt"},
        {"/files/{*}", "/files/a/b", nullptr},
        {"/favicon.ico", "/favicon.ico", ""},
        {"/", "/", ""},
        {"/", "/x", nullptr},
    };
    for (const Case& c : cases) {
        auto pattern = WebRoutePattern::parse(c.pattern);
        ASSERT_TRUE(pattern) << c.pattern;
        const auto taken = pattern.value().match(c.path);
        EXPECT_EQ(taken.has_value(), c.taken != nullptr) << c.pattern << " " << c.path;
        if (taken && c.taken) EXPECT_EQ(*taken, c.taken) << c.pattern << " " << c.path;
    }
    // Refused in turn: a catch-all that is not last, a brace inside a segment, a brace left open,
    // and an expression after the name.
    for (const char* bad : {"/static/{**}/more", "/a{b}", "/{x", "/{a:re}"})
        EXPECT_FALSE(WebRoutePattern::parse(bad)) << bad;
}

// A port on the request's host is ignored, and so are the brackets of an IPv6 address when the
// filter has none. Case counts, and a filter does not cover subdomains.
TEST(WebRouter, HostFilters) {
    EXPECT_TRUE(web_host_matches("example.com", "example.com"));
    EXPECT_TRUE(web_host_matches("example.com:8080", "example.com"));
    EXPECT_FALSE(web_host_matches("Example.com", "example.com"));
    EXPECT_FALSE(web_host_matches("www.example.com", "example.com"));
    EXPECT_TRUE(web_host_matches("[::1]:80", "::1"));
    EXPECT_TRUE(web_host_matches("[::1]", "[::1]"));
}

TEST(WebRouter, ErrorCatcher) {
    struct Case {
        const char* method;
        std::uint16_t status;
        const char* body;          // as the route left it
        const char* content_type;  // as the route left it; nullptr: none
        const char* answer;
        const char* answer_type;
    };
    // Only an error status with an empty body gets a text, and a content type the route has set is
    // kept. A HEAD answer stays empty, since it may not carry a body.
    const Case cases[] = {
        {"GET", 404, "", nullptr, "QV 404", "text/plain; charset=utf-8"},
        {"GET", 404, "", "application/json", "QV 404", "application/json"},
        {"GET", 404, "<p>gone</p>", "text/html", "<p>gone</p>", "text/html"},  // a route's own page stays
        {"GET", 416, "", nullptr, "416 Range Not Satisfiable", "text/plain; charset=utf-8"},
        {"GET", 200, "", nullptr, "", nullptr},
        {"HEAD", 404, "", nullptr, "", nullptr},
    };
    for (const Case& c : cases) {
        WebRequest request;
        request.method = c.method;
        WebResponse response;
        response.status = c.status;
        response.body = c.body;
        if (c.content_type) response.headers.set("Content-Type", c.content_type);
        web_catch_errors(request, response);
        EXPECT_EQ(response.body, c.answer) << c.method << " " << c.status;
        const std::string* type = response.headers.find("content-type");
        EXPECT_EQ(type ? *type : "(none)", c.answer_type ? c.answer_type : "(none)") << c.method << " " << c.status;
    }
}

// Builds routers over two small sites, `a` and `b`. Each has a `static/who.txt` that holds the
// site's own name, so the body of an answer tells which site served it.
class WebRouterServe : public ::testing::Test {
protected:
    // A request without a body; a handler that waits elsewhere delivers on `io`.
    struct Exchange final : WebExchange {
        void post(std::function<void()> work) override { work(); }
        // `serve` runs this context on the test's thread, so an answer worked out on another
        // thread is still delivered there.
        IoContext& io_context() override { return io; }
        void read_body(std::uint64_t, WebBodySink, WebBodyDone done) override { done({}); }
        IoContext io;
    };

    void SetUp() override {
        char pattern[] = "/tmp/qv_web_router_XXXXXX";
        base_ = ::mkdtemp(pattern);
        for (const char* site : {"a", "b"}) {
            fs::create_directories(base_ / site / "static");
            std::ofstream(base_ / site / "static" / "who.txt") << site;
        }
    }
    void TearDown() override { fs::remove_all(base_); }

    // Site roots are given relative to the temporary folder. An unreadable configuration fails the
    // test at once, while an error from building the router is returned for the caller to compare.
    Result<std::shared_ptr<const WebRouter>> build(std::string_view sites_json) {
        auto config = web_listen_config_read(
            web_json_to_value("{\"sites\": " + std::string(sites_json) + "}").value(), base_.string(), base_.string());
        EXPECT_TRUE(config) << config.error();
        return WebRouter::build(config.value(), WebSessionLayer::create(std::string(64, 'k')).value());
    }
    std::shared_ptr<const WebRouter> router(std::string_view sites_json) {
        auto built = build(sites_json);
        EXPECT_TRUE(built) << built.error();
        return built.value();
    }

    static std::shared_ptr<Exchange> serve(const WebRouter& router, std::string method, std::string path,
                                           std::optional<std::string> host = std::nullopt) {
        // The exchange is shared because the route may still hold it after `serve` returns, while
        // it waits for the blocking pool.
        auto exchange = std::make_shared<Exchange>();
        exchange->request.method = std::move(method);
        exchange->request.path = std::move(path);
        exchange->request.scheme = "http";
        exchange->request.host = std::move(host);
        bool done = false;
        router.serve(exchange, [&] { done = true; });
        // The entry script's route answers from the blocking pool.
        for (int i = 0; i < 500 && !done; ++i) {
            // A context that has run out of work stays stopped, and `run_for` would then return at
            // once without running anything delivered later. With 500 rounds of up to 20
            // milliseconds, the wait is limited to about 10 seconds.
            exchange->io.restart();
            exchange->io.run_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(done);
        return exchange;
    }

    static std::string body(const WebResponse& r) {
        if (!r.file) return r.body;
        // A file answer holds an open file with an offset and a length instead of text, so just
        // that range is read. `pread` leaves the file's own position alone.
        std::string out(r.file->length, '\0');
        EXPECT_GE(::pread(r.file->file->fd(), out.data(), out.size(), static_cast<off_t>(r.file->offset)), 0);
        return out;
    }

    fs::path base_;
};

TEST_F(WebRouterServe, SitesAreTriedInOrderBehindTheirHostFilters) {
    // Site `b` has no filter and comes last, so it takes what `a` turns down: another host, a host
    // in other case, or no host at all.
    auto r = router(R"([{"root": "a", "static": {}, "domains": ["a.test", "alias.test"]}, {"root": "b", "static": {}}])");
    EXPECT_EQ(body(serve(*r, "GET", "/static/who.txt", "a.test")->response), "a");
    EXPECT_EQ(body(serve(*r, "GET", "/static/who.txt", "a.test:8080")->response), "a");
    EXPECT_EQ(body(serve(*r, "GET", "/static/who.txt", "alias.test")->response), "a");
    EXPECT_EQ(body(serve(*r, "GET", "/static/who.txt", "A.test")->response), "b");
    EXPECT_EQ(body(serve(*r, "GET", "/static/who.txt", "other.test")->response), "b");
    EXPECT_EQ(body(serve(*r, "GET", "/static/who.txt")->response), "b");
    // A site without domains first takes every request.
    auto reversed = router(R"([{"root": "b", "static": {}}, {"root": "a", "static": {}, "domains": ["a.test"]}])");
    EXPECT_EQ(body(serve(*reversed, "GET", "/static/who.txt", "a.test")->response), "b");
}

TEST_F(WebRouterServe, RoutesAndTheSessionLayer) {
    auto r = router(R"([{"root": "a", "static": {"cache_control": "max-age=60"}}])");
    auto file = serve(*r, "GET", "/static/who.txt");
    EXPECT_EQ(file->response.status, 200);
    EXPECT_EQ(*file->response.headers.find("Cache-Control"), "max-age=60");
    EXPECT_TRUE(file->response.headers.find("Set-Cookie")->starts_with("qv.session.id="));
    EXPECT_TRUE(file->response.headers.has("Date"));
    ASSERT_TRUE(file->site);
    EXPECT_EQ(file->site->entry, (base_ / "a" / "main.qv").string());

    auto missing = serve(*r, "GET", "/static/none.txt");
    EXPECT_EQ(missing->response.status, 404);
    EXPECT_EQ(missing->response.body, "QV 404");
    // The configured cache header belongs to files that were found. The 404 goes without it but
    // still gets its session cookie.
    EXPECT_FALSE(missing->response.headers.has("Cache-Control"));
    EXPECT_TRUE(missing->response.headers.has("Set-Cookie"));

    // Other methods under the static route, and other paths, go to the site's entry script.
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
        auto page = serve(*r, method, "/static/who.txt");
        // The fixture writes no `main.qv`, so the entry script's route cannot answer 200. A 200
        // here would mean the static route had taken the method.
        EXPECT_NE(page->response.status, 200) << method;
        EXPECT_FALSE(page->response.file) << method;
        EXPECT_TRUE(page->response.headers.has("Set-Cookie")) << method;
    }
    // No route takes TRACE or CONNECT: no session either.
    auto trace = serve(*r, "TRACE", "/");
    EXPECT_EQ(trace->response.status, 404);
    EXPECT_EQ(trace->response.body, "QV 404");
    EXPECT_FALSE(trace->response.headers.has("Set-Cookie"));
}

TEST_F(WebRouterServe, StartErrors) {
    auto error = [&](std::string_view sites) {
        auto built = build(sites);
        return built ? std::string("built") : built.error();
    };
    // In a raw string the escape reaches the JSON reader as written and becomes a control
    // character there, which a header value may not hold. The blank value below is no error.
    EXPECT_EQ(error(R"([{"static": {"cache_control": "no\u0001cache"}}])"),
              "Invalid static file cache_control configuration: failed to parse header value");
    EXPECT_EQ(error(R"([{"static": {"cache_control": "  "}}])"), "built");
    EXPECT_EQ(error(R"([{"cache_control": "no\u0001cache"}])"), "built");  // not a static key
    // The pattern is checked when the router is built, so a catch-all in the middle stops the
    // start and not a later request.
    EXPECT_TRUE(error(R"([{"static": {"route": "/a/{**}/b"}}])").starts_with("Invalid static file route `/a/{**}/b`: "));
}

TEST(WebHttpDate, WritesAndReadsTheThreeForms) {
    // The same second is used for all three forms below: the usual one, the one with a full
    // weekday and a two-digit year, where 94 means 1994, and the one with the year last and the
    // day padded with a space.
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // 2000 is divisible by 400 and so a leap year, although it is a century year.
    EXPECT_EQ(http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    EXPECT_EQ(http_date_parse("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(http_date_parse("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
    EXPECT_EQ(http_date_parse("Sun Nov  6 08:49:37 1994"), 784111777);
    // A zone other than GMT and a day past the end of the month are refused, not adjusted.
    for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 36 Nov 1994 08:49:37 GMT"})
        EXPECT_FALSE(http_date_parse(bad)) << bad;
}

}  // namespace
}  // namespace qv
