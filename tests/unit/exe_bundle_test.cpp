// The appended-bundle marker decides qv_app's desktop mode whatever its name:
// copies of the built qv_app with tails of their own, run as child processes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "entry_child_process.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

TEST(ExeBundle, OnlyTheMarkerAsTheLastSixteenBytesSelectsDesktopMode) {
    struct Case {
        std::string tail;
        bool desktop;
    } cases[] = {
        {"", false},
        {"QV_APP_BUNDLE_V1", true},
        {"payload bytes...QV_APP_BUNDLE_V1", true},
        {"QV_APP_BUNDLE_V1QV_APP_BUNDLE_V1", true},
        {"QV_APP_BUNDLE_V", false},
        {"QV_APP_BUNDLE_V1\n", false},
        {"qv_app_bundle_v1", false},
        {"QV_APP_BUNDLE_V2", false},
    };
    const fs::path dir = make_temp_dir();
    for (const auto& c : cases) {
        const fs::path copy = dir / "other_name";
        fs::copy_file(qv_app_binary(), copy, fs::copy_options::overwrite_existing);
        std::ofstream(copy, std::ios::binary | std::ios::app) << c.tail;
        // Without a display the desktop engine fails once the start
        // summary is out: these tails are no bundles it can read.
        ChildOptions no_display;
        no_display.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
        const auto run = run_child(copy, {"-v"}, no_display);
        if (c.desktop) {
            EXPECT_EQ(run.out.rfind("Startup error page opened\n", 0), 0u) << c.tail << ": " << run.out;
            EXPECT_EQ(run.status, 1) << c.tail;
            EXPECT_NE(run.err.find("Cannot open display"), std::string::npos) << c.tail << ": " << run.err;
        } else {
            EXPECT_EQ(run.out, "v1.1.3\n") << c.tail;
            EXPECT_EQ(run.status, 0) << c.tail;
        }
    }
    fs::remove_all(dir);
}

TEST(ExeBundle, QvIgnoresTheMarker) {
    const fs::path dir = make_temp_dir();
    const fs::path copy = dir / "qv";
    fs::copy_file(qv_binary(), copy);
    std::ofstream(copy, std::ios::binary | std::ios::app) << "QV_APP_BUNDLE_V1";
    const auto run = run_child(copy, {"-v"});
    EXPECT_EQ(run.out, "v1.1.3\n");
    EXPECT_EQ(run.status, 0);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::test
