// The first address of the main window by run mode, and profile folder names.
#include <gtest/gtest.h>

#include <set>

#include "app/state/entry_url.h"
#include "app/state/profile_name.h"

namespace qv {
namespace {

// Returns the URL on success and the error's display text on failure, so one expected column can
// hold either. Resource lookups are answered from the set by exact name, and its std::less<>
// comparator lets count take the string_view without building a string.
std::string entry(std::string_view mode, std::string_view entry_text, std::optional<std::string> service = {},
                  std::set<std::string, std::less<>> resources = {"index.html", "pages/start.html"}) {
    AppJson config;
    config.app.mode = mode;
    config.app.entry = entry_text;
    auto url = entry_url_for_mode(config, service, [&](std::string_view p) { return resources.count(p) > 0; });
    return url.ok() ? url.value() : url.error().display_text();
}

// The mode is matched case-sensitively, so "Static" is unknown. In static mode index.html shortens
// to the root address even after extra leading slashes, and a missing resource is an error. In
// server mode a given service URL wins over the configured entry.
TEST(EntryUrl, ByRunMode) {
    const struct {
        const char* mode;
        const char* entry;
        std::optional<std::string> service;
        const char* expected;
    } cases[] = {
        {"static", "index.html", {}, "qv://app/"},
        {"static", "//index.html", {}, "qv://app/"},
        {"static", "pages/start.html", {}, "qv://app/pages/start.html"},
        {"static", "missing.html", {}, "Configuration error: entry resource does not exist: missing.html"},
        {"Static", "index.html", {}, "Configuration error: Unknown run mode: Static"},
        {"server", "http://127.0.0.1:18280", {}, "http://127.0.0.1:18280/"},
        {"server", "http://127.0.0.1:18280", "http://127.0.0.1:5000/app", "http://127.0.0.1:5000/app"},
        {"server", "http://[::1", {}, "Configuration error: Invalid server-mode URL: invalid IPv6 address"},
        {"remote", "https://example.org/x", {}, "https://example.org/x"},
        {"remote", "ftp://example.org/", {}, "Configuration error: remote mode entry must begin with http:// or https://"},
        {"remote", "nothing", {}, "Configuration error: Invalid remote entry URL: relative URL without a base"},
    };
    for (const auto& c : cases) EXPECT_EQ(entry(c.mode, c.entry, c.service), c.expected) << c.mode << " " << c.entry;
    EXPECT_EQ(error_page_url(), "qv://app/__qv_error__/error.html");
}

// Dots and spaces at both ends are cut before the rest is replaced: " .My:App. " becomes "My:App",
// then "My_App". A name with nothing left becomes "app". Replacement goes by character, not byte,
// so the two-byte U+0085 gives one underscore.
TEST(ProfileName, UnsafeCharactersBecomeUnderscores) {
    const struct {
        const char* name;
        const char* folder;
    } cases[] = {
        {" .My:App. ", "My_App"},
        {"...", "app"},
        {"", "app"},
        {"a/b\\c*d?e\"f<g>h|i", "a_b_c_d_e_f_g_h_i"},
        {"tab\there\x7f", "tab_here_"},
        {"c1\xc2\x85x", "c1_x"},
        {"中文 名", "中文 名"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_profile_name(c.name), c.folder) << c.name;
    // A clock read in seconds would be about a thousand times too small to pass this bound.
    EXPECT_GT(now_unix_millis(), 1700000000000u);
}

}  // namespace
}  // namespace qv
