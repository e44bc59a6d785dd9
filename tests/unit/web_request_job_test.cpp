// A request's job and its response, without a network: the `web` object
// the entry script sees, what the job reads back, and how the response is
// built from it (checks, cookies, session, the error rule).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lang/cycle_collector.h"
#include "net/web/web_request_job.h"
#include "net/web/web_response_build.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Gives each test a site folder of its own. `run` writes the script as the site's entry file and
// runs one request on the calling thread; `body` reduces the reply to one string, so that a test
// can compare success and failure alike.
class WebRequestJob : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qv_web_job_XXXXXX";
        // `mkdtemp` writes the folder's name over the X's, so the pattern has to be a writable
        // array.
        dir_ = ::mkdtemp(pattern);
        // Neither `up` nor `up/loads` is made here, so a job that saves an upload has to create
        // the folder itself.
        site_ = SiteState{dir_.string(), (dir_ / "main.qv").string(), (dir_ / "up" / "loads").string(), nullptr};
    }
    void TearDown() override { fs::remove_all(dir_); }

    WebJobReply run(std::string_view script, const WebRequestData& data = {}, WebJobWatch* watch = nullptr) {
        // The temporary stream closes at the end of this statement. The text is therefore on disk
        // before the time stamp is set; a later write would replace that stamp.
        std::ofstream(dir_ / "main.qv", std::ios::trunc) << script;
        // A new time stamp and size each time: the thread's compile cache takes the new text.
        fs::last_write_time(dir_ / "main.qv", fs::file_time_type::clock::now() - std::chrono::seconds(++runs_ * 10));
        return web_request_run(site_, data, watch);
    }
    std::string body(std::string_view script, const WebRequestData& data = {}) {
        WebJobReply reply = run(script, data);
        // The prefix keeps a failure apart from a page whose body happens to be the same text.
        if (auto* failure = std::get_if<WebJobFailure>(&reply)) return "failed: " + failure->text();
        return std::get<WebJobResult>(reply).body;
    }

    fs::path dir_;
    SiteState site_;
    // Counts the runs within one test. The first script is dated 10 seconds back, the second 20,
    // so quick runs in a row differ in time even when their scripts have the same length.
    int runs_ = 0;
};

TEST_F(WebRequestJob, TheWebObject) {
    WebRequestData data;
    data.method = data.method_text = "POST";
    data.url = "a/b";
    // `a` is given twice and the last one wins, so `web.get.a` is "2". In `x+y%21` the plus
    // becomes a space and `%21` an exclamation mark: "x y!".
    data.query = "a=1&a=2&b=x+y%21";
    // A form field with several values becomes an array, one with a single value a plain string.
    data.fields = {{"tag", {"x", "y"}}, {"one", {"1"}}};
    data.cookies = {{"k", "v"}, {"k", "w"}};
    data.session_json = "{\"b\":1,\"a\":[2]}";
    // As with the cookie `k` above, a repeated name keeps its last value: `x-a` is "3" for the
    // script.
    data.headers = {{"x-a", "1"}, {"x-b", "2"}, {"x-a", "3"}};
    data.local_addr = "socket://127.0.0.1:80";
    // This text holds no address and port to take apart, so `ip` and `port` are null while
    // `remote_addr` passes it on unchanged.
    data.remote_addr = "unknown";
    EXPECT_EQ(body("print(json([web.url, web.get, web.post, web.method, web.cookie, web.session, web.files]))", data),
              "[\"a/b\",{\"a\":\"2\",\"b\":\"x y!\"},{\"tag\":[\"x\",\"y\"],\"one\":\"1\"},\"POST\",{\"k\":\"w\"},"
              "{\"a\":[2],\"b\":1},{}]");
    EXPECT_EQ(body("print(json(web.server))", data),
              "{\"method\":\"POST\",\"version\":\"\",\"scheme\":\"\",\"headers\":{\"x-a\":\"3\",\"x-b\":\"2\"},"
              "\"local_addr\":\"socket://127.0.0.1:80\",\"remote_addr\":\"unknown\",\"ip\":null,\"port\":null}");
    EXPECT_EQ(body("print(type(web.header) + \" \" + web.header + \" \" + web.send_file)"), "Fn native:header native:send_file");
    // Each request's Vm is new: nothing of an earlier one is seen.
    EXPECT_EQ(body("leaked = 1\nprint(\"set\")"), "set");
    // Reading a name that was never set gives Empty and no error, so this would show another type
    // if the global of the run before had survived.
    EXPECT_EQ(body("print(type(leaked))"), "Empty");
}

// A watch that timed out stops the request's Vm at its next step, from
// another thread (in a template tag's Vm too), and the failure says where
// and why; a job whose watch timed out before it began does not run its
// script.
TEST_F(WebRequestJob, AWatchStopsAnEndlessRoute) {
    WebRequestData data;
    data.method = "GET";
    data.url = "spin";
    // The limit given here is the number the report quotes. The test does the timing itself: the
    // stopper thread sleeps for the same 250 milliseconds and then calls `time_out`.
    WebJobWatch watch(std::chrono::milliseconds(250));
    std::thread stopper([&watch] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        watch.time_out();
    });
    // A failing job also writes its report to stderr, so the capture has to be in place before the
    // run.
    testing::internal::CaptureStderr();
    WebJobReply reply = run("print(\"a\")\nlet n = 0\nwhile true { n = n + 1 }", data, &watch);
    const std::string logged = testing::internal::GetCapturedStderr();
    // The join comes before the first ASSERT, which may leave the function: destroying a thread
    // that is still joinable ends the program, and this one holds a reference to `watch`.
    stopper.join();
    const WebJobFailure* failure = std::get_if<WebJobFailure>(&reply);
    ASSERT_NE(failure, nullptr);
    // What the script printed before the stop is kept in `output`, apart from the report.
    EXPECT_EQ(failure->output, "a");
    EXPECT_NE(failure->report.find("the request was stopped after running past the 250-millisecond time limit"),
              std::string::npos)
        << failure->report;
    EXPECT_NE(failure->report.find("3 | while true { n = n + 1 }"), std::string::npos) << failure->report;
    // The URL is stored without its leading slash, `spin`, and the log line adds it.
    EXPECT_EQ(logged, "Web request `GET /spin` failed: " + failure->report + "\n");

    // Inside a template tag, which runs in a Vm of its own, the same.
    WebJobWatch tag_watch(std::chrono::milliseconds(250));
    std::thread tag_stopper([&tag_watch] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        tag_watch.time_out();
    });
    testing::internal::CaptureStderr();
    reply = run("fn f() { while true {} }\nprint(`x ${f()}`)", data, &tag_watch);
    (void)testing::internal::GetCapturedStderr();
    tag_stopper.join();
    // The earlier pointer pointed into the old contents of `reply`, which the second run replaced,
    // so the failure has to be fetched again.
    failure = std::get_if<WebJobFailure>(&reply);
    ASSERT_NE(failure, nullptr);
    EXPECT_NE(failure->report.find("the request was stopped after running past the 250-millisecond time limit"),
              std::string::npos)
        << failure->report;

    WebJobWatch late(std::chrono::milliseconds(1));
    // Timing out before the run starts makes the outcome independent of the 1-millisecond limit
    // and of how fast the machine is.
    late.time_out();
    reply = run("print(\"never\")", data, &late);
    failure = std::get_if<WebJobFailure>(&reply);
    ASSERT_NE(failure, nullptr);
    // `text()` puts printed output in front of the report; nothing was printed here, so the
    // message stands alone.
    EXPECT_EQ(failure->text(), "the request's time limit passed before it began");
}

// The cycles a route script makes, whether it ends or fails, are freed when
// its request ends: the thread keeps no more records than before.
TEST_F(WebRequestJob, CyclesGoWithTheRequest) {
    // Three ways to make a cycle: an array holding itself beside two objects holding each other, a
    // closure returned by the variable it captures, and an array holding itself in a script that
    // ends by throwing.
    const char* scripts[] = {
        "let a = [1]\na.push(a)\nlet b = {}\nlet c = {b: b}\nb.c = c\nprint(\"ok\")",
        "fn make() { let f = null\nf = fn() { return f }\nreturn 1 }\nmake()\nprint(\"ok\")",
        "let a = []\na.push(a)\nthrow \"boom\"",
    };
    // The first run may leave records the thread keeps for good. Running once before counting puts
    // these into `before`, so that only growth caused by the scripts below can fail the test.
    body("print(\"warm\")");
    const std::size_t before = cycle_collector_counts().tracked;
    for (const char* script : scripts) {
        for (int i = 0; i < 3; ++i) run(script);
        EXPECT_LE(cycle_collector_counts().tracked, before) << script;
    }
}

TEST_F(WebRequestJob, UploadsAreSavedInTheUploadFolder) {
    const fs::path received = dir_ / "qv-upload-0123";
    std::ofstream(received) << "content";
    WebRequestData data;
    WebUploadFile file;
    file.name = "avatar";
    file.temp_path = received.string();
    // The received content lies at `temp_path` when the job starts. The script is shown
    // `target_path`, in the site's upload folder, and must be able to read the content there.
    file.target_path = (fs::path(site_.upload_temp) / "qv-upload-0123").string();
    file.filename = "me.png";
    file.content_type = "image/png";
    file.size = 7;
    data.files = {file};
    // `web.files.avatar` is an array although only one file was sent, hence the `[0]`. `f.file` is
    // already open for reading.
    EXPECT_EQ(body("let f = web.files.avatar[0]\nprint(json([web.files.avatar.len(), f.filename, f.size, f.type, f.path, "
                   "f.name, f.file.read(), type(f.file)]))",
                   data),
              "[1,\"me.png\",7,\"image/png\",\"" + file.target_path + "\",\"avatar\",\"content\",\"Fs\"]");
    // A folder that cannot be made fails the job.
    std::ofstream(dir_ / "blocker") << "";
    // `blocker` is a regular file, so no folder can be made below it. The text begins with the
    // error and not with the printed 1, since the files are put in place before the script runs.
    data.files[0].target_path = (dir_ / "blocker" / "sub" / "x").string();
    EXPECT_TRUE(body("print(1)", data).starts_with("failed: Failed to create upload temporary directory `" +
                                                   (dir_ / "blocker" / "sub").string() + "`: "));
}

TEST_F(WebRequestJob, TheBodyAndWhatIsReadBack) {
    // The script's last value is the body only when nothing was printed: 42 alone gives "42", but
    // after a print the same 42 is dropped. A function that returns nothing gives an empty body.
    EXPECT_EQ(body("42"), "42");
    EXPECT_EQ(body("fn quiet() {}\nquiet()"), "");
    EXPECT_EQ(body("print(\"printed\")\n42"), "printed");
    // The failure's text is the printed "a", a line break, then the report with file, line and
    // column, and the source line with a caret under column 7.
    EXPECT_EQ(body("print(\"a\")\nthrow \"boom\""),
              "failed: a\n" + site_.entry + ":2:7: VM error (command @0): Uncaught exception: boom\n"
                                            "2 | throw \"boom\"\n          ^");
    // A file that begins with `# TPL` is a template, and the entry script may not be one.
    EXPECT_EQ(body("# TPL\n<p>"), "failed: " + site_.entry + ":1:1: The web entry file must be a regular QV script");

    // The second `header` call replaces the value of `X-A` and keeps its place in the list.
    // Numbers end up as text in headers and cookies, the status text "201" as a number, and the
    // session's keys are sorted at every level.
    auto result = std::get<WebJobResult>(run("header(\"X-A\", 1)\nheader({\"X-A\": \"2\", \"X-B\": 3})\nstatus_code(\"201\")\n"
                                             "web.cookie.added = 5\nweb.session = {b: 1, a: {d: 2, c: 3}}"));
    EXPECT_EQ(result.control.headers, (std::vector<std::pair<std::string, std::string>>{{"X-A", "2"}, {"X-B", "3"}}));
    EXPECT_EQ(result.control.status_code, 201);
    EXPECT_EQ(result.cookies, (WebTextPairs{{"added", "5"}}));
    EXPECT_EQ(result.session_json, "{\"a\":{\"c\":3,\"d\":2},\"b\":1}");
    // A script that replaces `web` leaves no cookies and a null session.
    result = std::get<WebJobResult>(run("web = 1"));
    EXPECT_FALSE(result.cookies);
    EXPECT_EQ(result.session_json, "null");
    // Cookies are read back only from an object, so the string here leaves the optional unset,
    // which differs from an empty list. A deleted session reads back as null.
    result = std::get<WebJobResult>(run("web.delete(\"session\")\nweb.cookie = \"x\""));
    EXPECT_FALSE(result.cookies);
    EXPECT_EQ(result.session_json, "null");
}

// An exchange with no event loop behind it: posted work runs at once on the caller's thread and
// the request body is empty. Code under test that asks for the I/O context ends the program.
struct Exchange final : WebExchange {
    void post(std::function<void()> work) override { work(); }
    IoContext& io_context() override { std::abort(); }
    void read_body(std::uint64_t, WebBodySink, WebBodyDone done) override { done({}); }
};

TEST(WebResponseBuild, TheStepsAndTheirChecks) {
    WebSettings limits;
    // "four" is exactly 4 bytes and still passes; "fives" is 5 and is refused.
    limits.response_body_limit = 4;
    // The result is taken by value, so each build gets a copy and the shared `result` can be
    // changed step by step. The exchange is passed by reference for the checks that follow.
    auto build = [&](WebJobResult result, Exchange& exchange) {
        auto built = web_response_build(result, exchange, limits);
        return built ? std::string("ok") : built.error();
    };
    Exchange ok;
    WebJobResult result;
    result.body = "four";
    result.session_json = "{\"a\":1}";
    // Header names are matched without regard to case: this one is set in lower case and found as
    // `Content-Type`.
    result.control.set_header("content-type", "application/json");
    result.control.set_header("Server", "mine");
    EXPECT_EQ(build(result, ok), "ok");
    EXPECT_EQ(ok.response.body, "four");
    EXPECT_EQ(*ok.response.headers.find("Content-Type"), "application/json");
    EXPECT_EQ(*ok.response.headers.find("Server"), "mine");
    // The session is a new one holding the JSON text as a JSON string.
    ASSERT_TRUE(ok.session);
    EXPECT_EQ(*ok.session->get(kWebSessionJsonEntry), "\"{\\\"a\\\":1}\"");

    Exchange over;
    result.body = "fives";
    EXPECT_EQ(build(result, over), "Web response body size of 5 bytes exceeds the 4-byte limit");
    result.body = "";
    result.control.status_set = true;
    result.control.status_code = 201;
    // The status 201 set by the script does not survive together with a redirect: the response
    // goes out as 302.
    result.control.redirect_url = "/next";
    Exchange redirected;
    EXPECT_EQ(build(result, redirected), "ok");
    EXPECT_EQ(redirected.response.status, 302);
    EXPECT_EQ(*redirected.response.headers.find("Location"), "/next");
    // Written out as it is, the line break would end the Location line and begin a header of its
    // own, so the whole build has to fail.
    result.control.redirect_url = "/a\r\nSet-Cookie: x=1";
    Exchange injected;
    EXPECT_EQ(build(result, injected), "Invalid redirect URL `/a\r\nSet-Cookie: x=1`: failed to parse header value");
    EXPECT_FALSE(injected.response.headers.has("Set-Cookie"));
}

TEST(WebResponseBuild, CookiesWrittenBackAndRemoved) {
    // Runs one build with the given request cookies and script cookies, and joins the values of
    // the resulting Set-Cookie lines with `|`, in order.
    auto cookies_of = [](std::string request_cookies, WebTextPairs script_cookies) -> std::string {
        Exchange exchange;
        exchange.request.headers.add("cookie", std::move(request_cookies));
        WebJobResult result;
        result.cookies = std::move(script_cookies);
        if (auto built = web_response_build(result, exchange, WebSettings{}); !built) return built.error();
        std::string out;
        // "; Expires" is 9 characters long, so `drop=; Expires=...` is cut to `drop=; Expires` and
        // the date is not compared.
        for (const auto& [name, value] : exchange.response.headers.lines())
            if (name == "Set-Cookie") out += value.substr(0, value.find("; Expires=") == std::string::npos
                                                                  ? value.size()
                                                                  : value.find("; Expires=") + 9) + "|";
        return out;
    };
    // Removals come first, for cookies the client sent and the script no longer has. `qv.session`
    // is removed with a path, while `qv.session.id` is left alone. The script's cookies follow,
    // and a value within a pair of double quotes is accepted.
    EXPECT_EQ(cookies_of("keep=1; drop=2; qv.session.id=s; qv.session=d", {{"keep", "1"}, {"new", "\"q\""}}),
              "drop=; Expires|qv.session=; Path=/; Expires|keep=1|new=\"q\"|");
    // Both session names are left out without an error when a script sets them itself.
    EXPECT_EQ(cookies_of("", {{"qv.session.id", "forged"}, {"qv.session", "x"}}), "");
    // These values come from the script alone, so each fails the build. A quote that opens and
    // does not close is refused, as are bytes outside ASCII.
    for (const char* bad : {"a b", "a;b", "a,b", "a\"b", "a\\b", "caf\xC3\xA9", "\"open"})
        EXPECT_EQ(cookies_of("", {{"n", bad}}),
                  "Invalid value for cookie `n`: a cookie value may hold no space, double quote, comma, semicolon, "
                  "backslash or control character")
            << bad;
    for (const char* bad : {"", "a b", "a=b", "a;b", "a\nb"})
        EXPECT_EQ(cookies_of("", {{bad, "v"}}), "Invalid cookie name `" + std::string(bad) +
                                                    "`: a cookie name must be a token")
            << bad;
    // What the client sent and the script left as it was goes back only when it can.
    EXPECT_EQ(cookies_of("odd=a b; fine=1", {{"odd", "a b"}, {"fine", "1"}}), "fine=1|");
}

TEST(WebResponseBuild, TheErrorRule) {
    // The rule looks at how the text begins and at nothing after it: the upload text names no
    // limit and still counts. Case and a leading space matter, and texts about the response do not
    // count.
    for (const char* over : {"Web request header count of 2 exceeds the limit of 1", "Web upload file `a`"})
        EXPECT_TRUE(web_error_is_over_limit(over)) << over;
    for (const char* other : {"web request", "Web response body size", "Invalid response header", " Web request"})
        EXPECT_FALSE(web_error_is_over_limit(other)) << other;
    WebResponse response;
    response.headers.set("X-Set", "before");
    response.headers.set("Content-Type", "application/json");
    // `true` says that a limit was exceeded, which gives status 413. The content type is replaced,
    // since the body is now plain text, while other headers already set stay.
    web_error_answer(response, "text", true);
    EXPECT_EQ(response.status, 413);
    EXPECT_EQ(*response.headers.find("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(*response.headers.find("Server"), "QV");
    EXPECT_EQ(*response.headers.find("X-Set"), "before");
    EXPECT_EQ(response.body, "text");
}

}  // namespace
}  // namespace qv
