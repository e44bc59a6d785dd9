// The web-only built-ins: a script run on a Vm that serves a request fills
// the request's response control; without one each built-in refuses.
#include <gtest/gtest.h>

#include <memory>

#include "vm/vm.h"
#include "vm/web_response.h"

#include "lang/compiler.h"
#include "lang/lexer.h"
#include "lang/parser.h"

namespace qv {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A site's page script: paths are relative to its folder, "@" is the site.
Ref<Chunk> compile_page(std::string_view source) {
    // The path is only a name for messages and for resolving relative paths. The source is the
    // argument, and no such file has to exist.
    Parser parser(SourceName("/srv/site/pages/index.qv"), source, tokenize(source));
    auto program = parser.parse_program();
    EXPECT_TRUE(program.ok()) << (program.ok() ? "" : program.error().to_string());
    auto chunk = compile_program(Compiler::for_path_str("/srv/site/pages/index.qv", "/srv/site/pages"), *program);
    EXPECT_TRUE(chunk.ok()) << (chunk.ok() ? "" : chunk.error().to_string());
    return std::move(*chunk);
}

// One request as a script sees it. The test keeps its own handle on the control, so it can check
// what the script's calls left there.
struct Request {
    Vm vm = Vm::with_root_str("/srv/site");
    std::shared_ptr<WebResponseControl> control = std::make_shared<WebResponseControl>();
    // Setting this is what makes the web built-ins usable; a Vm without it refuses them.
    Request() { vm.web_request = control; }

    // The output, or the error's message.
    std::string run(std::string_view source) {
        // A test may run several scripts on one Request, and without this the second result would
        // begin with the first one's output. The control is not reset, so headers and status carry
        // over from script to script.
        vm.output.clear();
        Ref<Chunk> program = compile_page(source);
        auto ran = vm.run_main(*program);
        return ran ? *ran : "error: " + ran.error().message;
    }
};

TEST(WebResponse, HeadersKeepTheOrderFirstSetAndReplaceInPlace) {
    Request r;
    EXPECT_EQ(r.run(R"(print(header("Content-Type", "text/plain", "ignored")))"), "true");
    // `Content-Type` was set by the first call, so its new value takes the old place ahead of
    // `X-A`, though it comes last in this object. The array is written as JSON text.
    EXPECT_EQ(r.run(R"(print(header({"X-A": 1, "X-B": [1, 2], "Content-Type": "text/html"})))"), "true");
    EXPECT_EQ(r.control->headers,
              (Headers{{"Content-Type", "text/html"}, {"X-A", "1"}, {"X-B", "[1,2]"}}));
}

TEST(WebResponse, StatusCodesFrom200To999) {
    struct Case {
        std::string_view source;
        std::string_view result;
        std::uint16_t status;  // after the call, starting from 200 unset
    };
    // The argument is turned into an integer before the range check: "404" becomes 404, 404.9 is
    // cut to 404, and "abc" becomes 0, which is the number its error names.
    const Case cases[] = {
        {"print(status_code(200))", "true", 200},
        {"print(status_code(999))", "true", 999},
        {"status_code(100)", "error: HTTP status code `100` is outside the valid range",
         200},
        {"status_code(199)", "error: HTTP status code `199` is outside the valid range",
         200},
        {R"(print(status_code("404")))", "true", 404},
        {"print(status_code(404.9))", "true", 404},
        {"status_code(99)", "error: HTTP status code `99` is outside the valid range", 200},
        {"status_code(1000)", "error: HTTP status code `1000` is outside the valid range", 200},
        {R"(status_code("abc"))", "error: HTTP status code `0` is outside the valid range", 200},
        {"status_code()", "error: status_code() requires status code parameter", 200},
    };
    for (const Case& c : cases) {
        // A new Request for each case, so that a status accepted in one cannot hide a refusal in
        // the next.
        Request r;
        EXPECT_EQ(r.run(c.source), c.result) << c.source;
        EXPECT_EQ(r.control->status_code, c.status) << c.source;
        // An accepted call sets the flag even when the code equals the default, as
        // `status_code(200)` does; a refused one leaves it unset.
        EXPECT_EQ(r.control->status_set, c.result == "true") << c.source;
    }
}

TEST(WebResponse, RedirectAndSendFileClearEachOther) {
    Request r;
    EXPECT_EQ(r.run(R"(print(redirect("/login")))"), "true");
    EXPECT_EQ(r.control->redirect_url, "/login");
    // No status was set before, so the redirect chooses 302 itself.
    EXPECT_EQ(r.control->status_code, 302);
    EXPECT_TRUE(r.control->status_set);

    // `files/..` cancels out in the path's text, and the rest is joined to the folder of the page
    // script, not to the site's root.
    EXPECT_EQ(r.run(R"(print(send_file("files/../report.pdf")))"), "true");
    EXPECT_EQ(r.control->send_file, "/srv/site/pages/report.pdf");
    EXPECT_FALSE(r.control->redirect_url);
    EXPECT_EQ(r.control->status_code, 302);  // left alone

    EXPECT_EQ(r.run(R"(redirect("/again"))"), "");
    EXPECT_FALSE(r.control->send_file);
    EXPECT_EQ(r.control->redirect_url, "/again");

    // A leading `@` stands for the site's root, so the `pages` folder does not appear in the
    // result.
    EXPECT_EQ(r.run(R"(send_file("@/index.html"))"), "");
    EXPECT_EQ(r.control->send_file, "/srv/site/index.html");
}

TEST(WebResponse, RedirectKeepsAStatusSetBefore) {
    Request r;
    // `status_set` is what lets the redirect tell a chosen 301 from the untouched default.
    EXPECT_EQ(r.run(R"(status_code(301); redirect("https://example.org/"))"), "");
    EXPECT_EQ(r.control->status_code, 301);
    EXPECT_EQ(r.control->redirect_url, "https://example.org/");
}

TEST(WebResponse, AFailingCallLeavesTheControlAsItWas) {
    const std::pair<std::string_view, std::string_view> failures[] = {
        {R"(header("Only-A-Name"))", "error: header() requires an object or key/value argument"},
        {"header()", "error: header() requires an object or key/value argument"},
        {R"(redirect(""))", "error: redirect() requires a non-empty URL parameter"},
        {"redirect()", "error: redirect() requires a non-empty URL parameter"},
        {R"(send_file(""))", "error: send_file() requires a path argument"},
        {"send_file()", "error: send_file() requires a path argument"},
        {"status_code(5)", "error: HTTP status code `5` is outside the valid range"},
    };
    for (const auto& [source, message] : failures) {
        Request r;
        // Fills the control first, so that a call which changes something before it fails would
        // show in the checks below.
        ASSERT_EQ(r.run(R"(header("X", "1"); status_code(201); send_file("a.txt"))"), "");
        EXPECT_EQ(r.run(source), message) << source;
        EXPECT_EQ(r.control->headers, (Headers{{"X", "1"}})) << source;
        EXPECT_EQ(r.control->status_code, 201) << source;
        EXPECT_EQ(r.control->send_file, "/srv/site/pages/a.txt") << source;
        EXPECT_FALSE(r.control->redirect_url) << source;
    }
}

TEST(WebResponse, OutsideARequestEveryOneRefuses) {
    for (std::string_view name : {"header", "status_code", "redirect", "send_file"}) {
        Vm vm;
        // The arguments suit `header` but would be wrong for `status_code`. All four give the same
        // message, so the request is checked before the arguments.
        Ref<Chunk> program = compile_page(std::string(name) + R"(("a", "b"))");
        auto ran = vm.run_main(*program);
        ASSERT_FALSE(ran) << name;
        EXPECT_EQ(ran.error().message, std::string(name) + "() can only be called in a web request");
    }
}

// Capabilities are read once per process: this case runs in a child started
// afresh with files denied. The request is checked first, then the
// capability, then the path.
bool send_file_checks_in_order() {
    Vm outside;
    auto not_served = outside.run_main(*compile_page("send_file()"));
    Request r;
    const std::string denied = r.run("send_file()");
    return !not_served && not_served.error().message == "send_file() can only be called in a web request" &&
           denied == "error: Permission denied: capability `fs` is disabled; check QV_PERMISSION_ALLOW and "
                     "QV_PERMISSION_DENY" &&
           !r.control->send_file && r.run(R"(print(redirect("/x")))") == "true";
}

TEST(WebResponseWithoutFiles, SendFileChecksTheRequestThenTheCapability) {
    // This style starts the test program again for the child. A plain fork would inherit
    // capabilities the parent may have read already, and setting the variable would then change
    // nothing.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("QV_PERMISSION_DENY", "files", 1);
            std::exit(send_file_checks_in_order() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv
