// The html value's text algorithms on the cases that decide their rules.
#include <gtest/gtest.h>

#include "libs/html/html_module.h"

namespace qv {
namespace {

TEST(HtmlModule, Strip) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"<p><b>Hi</b></p>", "Hi"},
        {"no tags > here", "no tags > here"},
        {"a < b", "a < b"},                    // no ">" after the "<": kept with the rest
        {"x<y>z<w", "xz<w"},                   // the last "<" has no ">" after it
        {"<<a>b>", "b>"},                      // through the first ">" after the first "<"
        {"a<>b", "ab"},
        {"<b>caf\xc3\xa9</b>", "caf\xc3\xa9"},  // other bytes copied unchanged
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(html_strip(c.in), c.out) << c.in;
}

TEST(HtmlModule, EscapeAndUnescape) {
    EXPECT_EQ(html_escape("a < b & \"c\" > 'd'"), "a &lt; b &amp; &quot;c&quot; &gt; &#39;d&#39;");
    EXPECT_EQ(html_escape("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"a &lt; b &amp; &quot;c&quot; &gt; &#39;d&#39;", "a < b & \"c\" > 'd'"},
        {"&amp;lt;", "&lt;"},              // "&amp;" goes last and is not rescanned
        {"&amp;amp;", "&amp;"},
        {"&lt;&lt;", "<<"},
        {"&apos; &#60; &LT;", "&apos; &#60; &LT;"},  // other references stay
        {"&l&lt;t;", "&l<t;"},
    };
    for (const Case& c : cases) EXPECT_EQ(html_unescape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv
