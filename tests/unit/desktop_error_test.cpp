// The desktop engine's error texts and its built-in error page.
#include <gtest/gtest.h>

#include <cerrno>

#include "bundle/desktop_error.h"
#include "bundle/error_page.h"
#include "libs/html/html_module.h"
#include "platform/os_error.h"

namespace qv {
namespace {

// Each error has two texts: one for people, with the prefix of its kind, and one for debugging,
// with the kind's name and the text in quotes. They differ for toolkit errors, which display as
// "GTK error" but debug as "Toolkit".
TEST(DesktopError, EachKindDisplaysWithItsPrefix) {
    const struct {
        DesktopError error;
        const char* display;
        const char* debug;
    } cases[] = {
        {DesktopError::compile("x"), "Compilation error: x", "Compile(\"x\")"},
        {DesktopError::runtime("x"), "Runtime error: x", "Runtime(\"x\")"},
        {DesktopError::io(ENOENT), "I/O error: No such file or directory (os error 2)",
         "Io(\"No such file or directory (os error 2)\")"},
        {DesktopError::json("bad"), "JSON parse error: bad", "Json(\"bad\")"},
        {DesktopError::config("a \"q\"\n"), "Configuration error: a \"q\"\n", "Config(\"a \\\"q\\\"\\n\")"},
        {DesktopError::bundle("x"), "Bundle error: x", "Bundle(\"x\")"},
        {DesktopError::desktop("x"), "Desktop runtime error: x", "Desktop(\"x\")"},
        {DesktopError::webview("x"), "WebView error: x", "WebView(\"x\")"},
        {DesktopError::toolkit("x"), "GTK error: x", "Toolkit(\"x\")"},
    };
    for (const auto& c : cases) {
        // The config row tells the two forms apart: the display text keeps its quotes and newline
        // as they are, and the debug text escapes both.
        EXPECT_EQ(format_app_error(c.error), c.display);
        EXPECT_EQ(c.error.debug_text(), c.debug);
    }
    // An I/O error is made from an errno value and gives the same number back, so callers need not
    // parse the text.
    EXPECT_EQ(DesktopError::io(EACCES).os_error(), EACCES);
}

// The hint goes between the path and the system's own text. For the busy errors only the part up
// to that text is compared; for the others the whole message is, which also proves that nothing
// stands between path and colon.
TEST(DesktopError, ABusyOutputGetsTheRunningFileHint) {
    const std::string hint = "; the target file may be running. Close it and try again";
    // Linux reports ETXTBSY when a running program's file is opened for writing and EBUSY when
    // something else holds the target; both get the hint.
    for (const int busy : {ETXTBSY, EBUSY}) {
        const auto error = build_output_replace_error("Failed to replace output", "/out/app", busy);
        EXPECT_EQ(error.kind(), DesktopErrorKind::Bundle);
        EXPECT_EQ(error.text().rfind("Failed to replace output: /out/app" + hint + ": ", 0), 0u) << error.text();
    }
    // Errno 32 is a broken pipe here, not a file in use.
    for (const int other : {EPIPE, EACCES, ENOENT}) {
        const auto error = build_output_replace_error("Failed to replace output", "/out/app", other);
        EXPECT_EQ(error.text().find(hint), std::string::npos);
        EXPECT_EQ(error.text(), "Failed to replace output: /out/app: " + os_error_text(other));
    }
}

TEST(ErrorPage, TitleAndMessageAreShownAsPlainText) {
    // Covers the five characters with a meaning in HTML. An ampersand from the input becomes &amp;
    // once, and those of the new entities are not escaped again. Characters outside ASCII pass
    // through unchanged.
    EXPECT_EQ(html_escape("<script>alert('x' & \"y\")</script> 中文"),
              "&lt;script&gt;alert(&#39;x&#39; &amp; &quot;y&quot;)&lt;/script&gt; 中文");
    const std::string page = error_page_html("Title <b>", "<script>alert(1)</script>");
    EXPECT_NE(page.find("<html lang=\"zh-CN\">"), std::string::npos);
    // The title is used in two places, the head and the heading, and has to be escaped in both.
    EXPECT_NE(page.find("<title>Title &lt;b&gt;</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>Title &lt;b&gt;</h1>"), std::string::npos);
    EXPECT_NE(page.find("<pre>&lt;script&gt;alert(1)&lt;/script&gt;</pre>"), std::string::npos);
    // The page has no script of its own, so one found anywhere would have come from the message.
    EXPECT_EQ(page.find("<script>"), std::string::npos);
}

}  // namespace
}  // namespace qv
