// The web server's settings: the request path's five limits, the session
// signing key and the header read time limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "net/web/web_settings.h"

namespace qv {
namespace {

// Turns a settings result into one line, so a table row can state a success or a failure as a
// single string. The five limits print in a fixed order: request body, response body, header
// count, header bytes, upload file. The expected strings below depend on that order, and a failure
// is compared by its whole message.
std::string settings_text(const Result<WebSettings>& s) {
    if (!s) return "error: " + s.error();
    const WebSettings& v = s.value();
    return std::to_string(v.request_body_limit) + " " + std::to_string(v.response_body_limit) + " " +
           std::to_string(v.header_count_limit) + " " + std::to_string(v.header_bytes_limit) + " " +
           std::to_string(v.upload_file_limit);
}

TEST(WebSettings, ReadInOrderWithinTheirRanges) {
    struct Case {
        const char* name;
        const char* value;
        const char* expected;
    };
    // Each row sets one variable, so at most one number differs from the defaults in the first
    // row. The range ends are inclusive: 4096 headers pass, while 1023 and 1073741825 miss their
    // range by one. " +2048 " reads as 2048, so outer spaces and a plus sign are accepted.
    const Case cases[] = {
        {nullptr, nullptr, "16777216 67108864 128 65536 33554432"},
        {"QV_WEB_REQUEST_BODY_LIMIT", "1024", "1024 67108864 128 65536 33554432"},
        {"QV_WEB_REQUEST_BODY_LIMIT", "1023",
         "error: QV_WEB_REQUEST_BODY_LIMIT must be an integer between 1024 and 536870912"},
        {"QV_WEB_RESPONSE_BODY_LIMIT", "1073741825",
         "error: QV_WEB_RESPONSE_BODY_LIMIT must be an integer between 1024 and 1073741824"},
        {"QV_WEB_HEADER_COUNT_LIMIT", "0", "error: QV_WEB_HEADER_COUNT_LIMIT must be an integer between 1 and 4096"},
        {"QV_WEB_HEADER_COUNT_LIMIT", "4096", "16777216 67108864 4096 65536 33554432"},
        {"QV_WEB_HEADER_BYTES_LIMIT", " +2048 ", "16777216 67108864 128 2048 33554432"},
        {"QV_WEB_HEADER_BYTES_LIMIT", "big", "error: QV_WEB_HEADER_BYTES_LIMIT must be an integer between 1024 and 1048576"},
        {"QV_WEB_UPLOAD_FILE_LIMIT", "536870913",
         "error: QV_WEB_UPLOAD_FILE_LIMIT must be an integer between 1024 and 536870912"},
    };
    for (const Case& c : cases) {
        if (c.name) ::setenv(c.name, c.value, 1);
        EXPECT_EQ(settings_text(web_settings_from_env()), c.expected) << (c.name ? c.name : "unset");
        // The environment is shared by the whole process. A value left set, such as 1023, would
        // turn the later rows into its error.
        if (c.name) ::unsetenv(c.name);
    }
    // The first invalid one in reading order is the answer.
    ::setenv("QV_WEB_UPLOAD_FILE_LIMIT", "1", 1);
    ::setenv("QV_WEB_HEADER_COUNT_LIMIT", "0", 1);
    // The upload limit of 1 is out of range too and was set first, but the order of reading
    // decides, not the order of setting.
    EXPECT_EQ(settings_text(web_settings_from_env()),
              "error: QV_WEB_HEADER_COUNT_LIMIT must be an integer between 1 and 4096");
    ::unsetenv("QV_WEB_UPLOAD_FILE_LIMIT");
    ::unsetenv("QV_WEB_HEADER_COUNT_LIMIT");
}

TEST(WebSettings, SessionKeyIsConfiguredOrRandomPerProcess) {
    ::unsetenv("QV_WEB_SESSION_KEY");
    auto first = web_session_key();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.value().size(), 64u);
    EXPECT_EQ(first.value().find_first_not_of("0123456789abcdef"), std::string::npos);
    // A new key on each call would make cookies signed under the previous one fail their check.
    EXPECT_EQ(web_session_key().value(), first.value());  // made once

    const std::string key(64, 'k');
    ::setenv("QV_WEB_SESSION_KEY", key.c_str(), 1);
    // The configured key wins even though a random one was already made above, so the variable is
    // looked at on each call.
    EXPECT_EQ(web_session_key().value(), key);
    ::setenv("QV_WEB_SESSION_KEY", "short", 1);
    EXPECT_EQ(web_session_key().error(), "QV_WEB_SESSION_KEY must be 64 characters long, not 5");
    // Characters, not bytes: 64 two-byte characters are a key.
    std::string wide;
    // The two bytes are one UTF-8 character, so the key is 128 bytes long and a byte count would
    // refuse it.
    for (int i = 0; i < 64; ++i) wide += "\xc3\xa9";
    ::setenv("QV_WEB_SESSION_KEY", wide.c_str(), 1);
    EXPECT_EQ(web_session_key().value(), wide);
    ::setenv("QV_WEB_SESSION_KEY", (key + "x").c_str(), 1);
    EXPECT_EQ(web_session_key().error(), "QV_WEB_SESSION_KEY must be 64 characters long, not 65");
    ::unsetenv("QV_WEB_SESSION_KEY");
}

TEST(WebSettings, HeaderTimeout) {
    ::unsetenv("QV_WEB_HEADER_TIMEOUT_MS");
    EXPECT_EQ(web_header_timeout().value().count(), 30000);
    ::setenv("QV_WEB_HEADER_TIMEOUT_MS", "250", 1);
    EXPECT_EQ(web_header_timeout().value().count(), 250);
    ::setenv("QV_WEB_HEADER_TIMEOUT_MS", "0", 1);
    EXPECT_EQ(web_header_timeout().error(), "QV_WEB_HEADER_TIMEOUT_MS must be an integer no less than 1");
    ::unsetenv("QV_WEB_HEADER_TIMEOUT_MS");
}

}  // namespace
}  // namespace qv
