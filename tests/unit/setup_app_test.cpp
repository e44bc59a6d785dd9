// The built-in setup application: its configuration, and its one page served
// as the entry of the qv scheme.
#include <gtest/gtest.h>

#include "app/setup/setup_app.h"
#include "app/shell/protocol_handler.h"

namespace qv {
namespace {

TEST(SetupApp, ItsPageIsTheEntryOfItsOwnSource) {
    const AppJson config = setup_app_json();
    EXPECT_EQ(config.app.name, "ZIDizevaz");
    EXPECT_EQ(config.app.title, "Hi, Hello");
    EXPECT_EQ(config.app.entry, "__qv_starter__/index.html");
    EXPECT_EQ(config.app.main.kind, AppMain::Kind::Disabled);
    EXPECT_FALSE(config.app.id_generated);
    // The three flags share one check, so a failure here does not tell which of them is on.
    EXPECT_FALSE(config.dev.watch || config.dev.devtools || config.dev.console);
    // Equality with a default-constructed WindowConfig means that the setup application changes no
    // window setting.
    EXPECT_EQ(config.window, WindowConfig{});
    const AppSource source = setup_app_source();
    // The whole list is compared, so adding a second file to the source fails here.
    EXPECT_EQ(app_source_list_files(source), std::vector<std::string>{"__qv_starter__/index.html"});
    const std::optional<std::string> no_error;
    // The URL names no file, so the page has to come from the entry path handed over in the view.
    const ResourceResponse page =
        app_protocol_respond("qv://app/", ProtocolView{source, config.app.mode, config.app.entry, no_error});
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    // Each text only has to occur somewhere in the body; order and markup are not checked.
    // Rewording one of them on the page means changing it here too.
    for (const char* text : {"<title>QV App - Create Project</title>", "Welcome to QV App", "Create a New Project",
                             "Project Created", "Enter a valid remote URL", "Window width must be between 1 and 9999",
                             "project.create(input)", "project.restart()", "http://127.0.0.1:18280"})
        EXPECT_NE(page.body.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace qv
