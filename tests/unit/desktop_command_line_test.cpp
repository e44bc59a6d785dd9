// The desktop engine's command line: which application runs with which
// arguments, and which subcommand.
#include <gtest/gtest.h>

#include "bundle/desktop_command_line.h"

namespace qv {
namespace {

using Kind = DesktopCommand::Kind;

// bundle tells whether the executable carries an application of its own. If it does, the arguments
// belong to that application, even "pack" and "--help", and "--" is passed on too. The internal
// launch argument is the exception and still names a package to run.
TEST(DesktopCommandLine, EveryFormOfTheTable) {
    const struct {
        std::vector<std::string> args;
        bool bundle;
        Kind kind;
        std::optional<std::string> target;
        std::vector<std::string> app_args;
    } cases[] = {
        {{"qv_app"}, false, Kind::Run, {}, {}},
        {{"qv_app", "run"}, false, Kind::Run, {}, {}},
        {{"qv_app", "run", "--", "x", "y"}, false, Kind::Run, {}, {"x", "y"}},
        {{"qv_app", "run", "app.qvr", "--", "x"}, false, Kind::Run, "app.qvr", {"x"}},
        {{"qv_app", "run", "proj", "x", "--"}, false, Kind::Run, "proj", {"x", "--"}},
        {{"qv_app", "app.QVR", "x"}, false, Kind::Run, "app.QVR", {"x"}},
        {{"qv_app", "/a/b.qvr", "--", "--"}, false, Kind::Run, "/a/b.qvr", {"--"}},
        {{"qv_app", "--qv-runtime-run-qvr-v1", "p.qvr", "--", "a"}, false, Kind::Run, "p.qvr", {"a"}},
        {{"qv_app", "--qv-runtime-run-qvr-v1", "p.qvr", "a"}, true, Kind::Run, "p.qvr", {"a"}},
        {{"app", "pack", "--help", "--"}, true, Kind::Run, {}, {"pack", "--help", "--"}},
        {{"app"}, true, Kind::Run, {}, {}},
        {{"qv_app", "pack"}, false, Kind::Pack, {}, {}},
        {{"qv_app", "info", "a.qvr"}, false, Kind::Info, "a.qvr", {}},
        {{"qv_app", "associate"}, false, Kind::Associate, {}, {}},
        {{"qv_app", "build"}, false, Kind::Build, {}, {}},
        {{"qv_app", "bundle-check"}, false, Kind::BundleCheck, {}, {}},
        {{"qv_app", "export"}, false, Kind::Export, {}, {}},
    };
    // A single "--" right after the target, or after run, is a separator and is dropped. A later
    // one is an ordinary argument: "run proj x --" gives {"x", "--"}, and "/a/b.qvr -- --" gives
    // {"--"}. The .qvr ending is recognised in capitals too, as app.QVR shows.
    for (const auto& c : cases) {
        auto command = parse_desktop_command(c.args, c.bundle);
        ASSERT_TRUE(command.ok()) << c.args.size();
        EXPECT_EQ(command->kind, c.kind);
        EXPECT_EQ(command->target, c.target);
        EXPECT_EQ(command->app_args, c.app_args);
    }
    // Checked apart from the table, which has no column for the platform.
    auto exported = parse_desktop_command({"qv_app", "export", "linux"}, false);
    EXPECT_EQ(exported->platform, "linux");
}

// All rows run without a bundle, because with one the unknown words would be passed to the
// application. "RUN" is refused although "run" exists, so case counts for subcommands but not for
// the .qvr ending.
TEST(DesktopCommandLine, Refusals) {
    const struct {
        std::vector<std::string> args;
        const char* text;
    } cases[] = {
        {{"qv_app", "--qv-runtime-run-qvr-v1"}, "Configuration error: Internal QVR launch argument is missing a file path"},
        {{"qv_app", "info"}, "Configuration error: Usage: qv_app info <app.qvr>"},
        {{"qv_app", "frobnicate"},
         "Configuration error: Unknown command: frobnicate\nUsage: qv_app [run|pack|info|associate|build|bundle-check|export]"},
        {{"qv_app", "RUN"},
         "Configuration error: Unknown command: RUN\nUsage: qv_app [run|pack|info|associate|build|bundle-check|export]"},
    };
    for (const auto& c : cases) {
        auto command = parse_desktop_command(c.args, false);
        ASSERT_FALSE(command.ok());
        EXPECT_EQ(command.error().display_text(), c.text);
    }
    // The index is where the application's arguments would begin. A "--" standing there alone is
    // dropped and leaves nothing, and an index past the end, such as 5 in a list of one, gives an
    // empty list.
    EXPECT_EQ(args_after({"a", "--"}, 1), std::vector<std::string>{});
    EXPECT_EQ(args_after({"a"}, 5), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv
