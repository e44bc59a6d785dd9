// The "; name=value" reader under its two readings: a media type's strict
// one (with the texts its failures give) and a browser's form disposition.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "net/http_client/http_header_params.h"
#include "net/http_client/http_mime.h"

namespace qv {
namespace {

// The brackets make empty values and kept spaces visible, and a failure is reduced to its
// position, so one string comparison covers both outcomes.
std::string joined(std::string_view text, HeaderParamStyle style) {
    auto params = read_header_params(text, 0, style);
    if (!params) return "error at " + std::to_string(params.error().position);
    std::string out;
    for (const HeaderParam& p : params.value()) out += std::string(p.name) + "=[" + p.value + "]";
    return out;
}

// In "; name = \"x\"" the strict reading stops at 6, the space before "=", which the form reading
// skips. In a quoted value the strict one drops each escaping backslash, while the form one does
// so before a quote but keeps those of "C:\\dir\\a.txt".
TEST(HeaderParams, TheTwoReadingsDifferWhereBrowsersDo) {
    struct Case {
        std::string_view text;
        std::string media, form;
    } cases[] = {
        {"; a=b ;c=\"d e\";", "a=[b]c=[d e]", "a=[b]c=[d e]"},
        {"; name = \"x\"", "error at 6", "name=[x]"},
        {"; filename=\"C:\\dir\\a.txt\"", "filename=[C:dira.txt]", "filename=[C:\\dir\\a.txt]"},
        {"; q=\"say \\\"hi\\\"\"", "q=[say \"hi\"]", "q=[say \"hi\"]"},
        {"; name=", "error at 7", "name=[]"},
        {"; name=a/b", "error at 8", "name=[a/b]"},
        {"x", "error at 0", "error at 0"},
        {"; =v", "error at 2", "error at 2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(joined(c.text, HeaderParamStyle::MediaType), c.media) << c.text;
        EXPECT_EQ(joined(c.text, HeaderParamStyle::FormDisposition), c.form) << c.text;
    }
}

// Positions count from the start of the whole media type, not of its parameters: in "text/plain;
// a=" the missing value is at 14, one past the last character.
TEST(HeaderParams, MediaTypeFailuresKeepTheirTexts) {
    struct Case {
        std::string_view text, error;
    } cases[] = {
        {"text/plain x", "an invalid character follows the subtype at position 11"},
        {"text/plain; =x", "an invalid parameter starts at position 12"},
        {"text/plain; a=\"b", "a quoted parameter value is not closed"},
        {"text/plain; a=", "a parameter value is missing at position 14"},
    };
    for (const Case& c : cases) {
        auto mime = parse_mime_type(c.text);
        ASSERT_FALSE(mime.ok()) << c.text;
        EXPECT_EQ(mime.error(), c.error) << c.text;
    }
    // The type, the subtype and the parameter's name come out in lower case, while the value keeps
    // its capitals.
    auto mime = parse_mime_type("Text/HTML; Charset=UTF-8");
    ASSERT_TRUE(mime.ok());
    EXPECT_EQ(mime_type_text(mime.value()), "text/html; charset=UTF-8");
}

}  // namespace
}  // namespace qv
