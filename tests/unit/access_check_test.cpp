// Which page may invoke which desktop command: the permission table and the
// check against the calling window and the origin of the frame that sent it.
#include <gtest/gtest.h>

#include <set>

#include "app/shell/access_check.h"
#include "app/shell/app_context.h"

namespace qv {
namespace {

// Builds command access tables with no served origin, with a local server's origin and with a
// remote one, then asks check_command_access about combinations of command, window label and page
// URL. The first test pins the sizes of the permission sets and of the tables built from them. The
// next two check requests, one from a hand-written list and one by walking a whole table. The last
// tries the label patterns on their own. Each test builds the tables it needs, so nothing defined
// here is shared between them.
TEST(PermissionTable, SevenSetsAndNinetyTwoCommands) {
    const auto sets = command_permissions();
    ASSERT_EQ(sets.size(), 7u);
    EXPECT_EQ(sets[1].id, "allow-desktop-api");
    EXPECT_EQ(sets[1].commands.size(), 48u);
    EXPECT_EQ(sets[6].id, "allow-window-control");
    EXPECT_EQ(sets[6].commands.size(), 30u);
    const CommandAccessTable local_only = build_command_access_table(std::nullopt);
    EXPECT_EQ(local_only.commands.size(), 92u);
    const CommandAccessTable served = build_command_access_table("http://127.0.0.1:18280");
    // A served origin adds a second entry beside the one for the app's own pages, while the
    // overlay command keeps a single entry and stays closed to served pages.
    EXPECT_EQ(served.commands.at("qv_call").size(), 2u);
    EXPECT_EQ(served.commands.at("screen_overlay_pick").size(), 1u);
    EXPECT_EQ(embedded_asset("/index.html").has_value(), true);
    EXPECT_EQ(embedded_asset("/other.html").has_value(), false);
}

TEST(AccessCheck, AdmittedAndRefusedByOriginAndWindow) {
    // Only the origin of the URL counts: the remote table is built from `/start`, yet a page at
    // `/other` is admitted. An explicit `:443` equals the https default, while 8443 or plain http
    // is another origin.
    const CommandAccessTable server = build_command_access_table(url_origin_text("http://127.0.0.1:18280/"));
    const CommandAccessTable remote = build_command_access_table(url_origin_text("https://app.example.org/start"));
    const CommandAccessTable local = build_command_access_table(std::nullopt);
    // Rows differ from an admitted one in as little as one part, so a failure points at the rule
    // that broke. Labels are case-sensitive, and the overlay label needs its final hyphen but
    // nothing after it.
    const struct {
        const CommandAccessTable* table;
        const char* command;
        const char* label;
        const char* url;
        bool admitted;
    } cases[] = {
        {&local, "qv_call", "main", "qv://app/", true},
        {&local, "window_set_title", "main", "qv://app/pages/a.html?x=1#f", true},
        {&local, "plugin:event|listen", "main", "qv://app/index.html", true},
        {&local, "project_create", "main", "qv://app/__qv_setup.html", true},
        {&local, "screen_pick_color", "main", "qv://app/", true},
        {&local, "screen_overlay_pick", "main", "qv://app/", false},
        {&local, "qv_call", "Main", "qv://app/", false},
        {&local, "qv_call", "main2", "qv://app/", false},
        {&local, "qv_call", "main", "http://127.0.0.1:18280/", false},
        {&local, "qv_call", "main", "https://evil.example/", false},
        {&local, "qv_call", "main", "file:///tmp/x.html", false},
        {&local, "qv_call", "main", "qv://other/", false},
        {&local, "qv_call", "main", "not a url", false},
        {&server, "qv_call", "main", "http://127.0.0.1:18280/any/path?q#f", true},
        {&server, "qv_call", "main", "http://127.0.0.1:18281/", false},
        {&server, "qv_call", "main", "https://127.0.0.1:18280/", false},
        {&server, "qv_call", "main", "http://localhost:18280/", false},
        {&server, "screen_overlay_sample", "qv-screen-overlay-0-1", "http://127.0.0.1:18280/", false},
        {&remote, "app_info", "main", "https://app.example.org/other", true},
        {&remote, "app_info", "main", "https://app.example.org:443/", true},
        {&remote, "app_info", "main", "https://app.example.org:8443/", false},
        {&remote, "app_info", "main", "http://app.example.org/", false},
        {&local, "screen_overlay_sample", "qv-screen-overlay-1-0", "qv://app/__qv_screen_overlay.html#m1", true},
        {&local, "screen_overlay_cancel", "qv-screen-overlay-", "qv://app/", true},
        {&local, "screen_overlay_cancel", "qv-screen-overlay", "qv://app/", false},
        {&local, "qv_call", "qv-screen-overlay-1-0", "qv://app/", false},
        {&local, "plugin:event|listen", "qv-screen-overlay-1-0", "qv://app/", false},
        {&local, "plugin:event|emit", "main", "qv://app/", false},
        {&local, "plugin:dialog|open", "main", "qv://app/", false},
        {&local, "no_such_command", "main", "qv://app/", false},
    };
    for (const auto& c : cases) {
        auto result = check_command_access(*c.table, c.command, c.label, c.url);
        EXPECT_EQ(result.ok(), c.admitted) << c.command << " " << c.label << " " << c.url;
        if (!result.ok()) {
            // The text names the command alone, so a wrong window, a wrong origin, an unparsable
            // URL and an unknown command all read the same to the caller.
            EXPECT_EQ(result.error(), std::string("Command ") + c.command + " not allowed by ACL");
        }
    }
}

TEST(AccessCheck, EveryMainWindowCommandFromTheAppsOwnPages) {
    const CommandAccessTable table = build_command_access_table(url_origin_text("http://127.0.0.1:5000"));
    std::size_t admitted = 0;
    for (const auto& [command, entries] : table.commands) {
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        const bool overlay = command.rfind("screen_overlay_", 0) == 0;
        EXPECT_EQ(check_command_access(table, command, "main", "qv://app/").ok(), !overlay) << command;
        EXPECT_EQ(check_command_access(table, command, "main", "http://127.0.0.1:5000/x").ok(), !overlay) << command;
        // The overlay window gets exactly the commands the main window is refused, so a command
        // open to both or to neither fails here.
        EXPECT_EQ(check_command_access(table, command, "qv-screen-overlay-3-1", "qv://app/").ok(), overlay) << command;
        admitted += overlay ? 0 : 1;
    }
    // The fixed total also catches a table that lost commands, which the loop alone would pass
    // over.
    EXPECT_EQ(admitted, 88u);
}

// `*` stands for any run of characters, including none, and the rest must match the whole label
// with the same case. For `*x*y` on `axbxxy`, the stars take `a` and `bxx`.
TEST(AccessCheck, WindowLabelGlobs) {
    const struct {
        const char* pattern;
        const char* label;
        bool matches;
    } cases[] = {{"main", "main", true},        {"main", "mains", false},   {"a*", "a", true},
                 {"a*c", "abbbc", true},        {"a*c", "abbbd", false},    {"*", "", true},
                 {"*x*y", "axbxxy", true},      {"q-*", "Q-1", false},      {"", "", true}};
    for (const auto& c : cases) EXPECT_EQ(window_label_matches(c.pattern, c.label), c.matches) << c.pattern << " " << c.label;
}

}  // namespace
}  // namespace qv
