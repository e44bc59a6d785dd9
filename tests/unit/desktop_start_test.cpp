// Starting a desktop application without its window: where it comes from
// (a named package or folder, a bundle appended to the engine, the current
// folder, the setup page), the start-up error page for every failure while
// choosing, the summary it prints, and one hot reload.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/dev/dev_watch.h"
#include "app/dev/dev_watch_setup.h"
#include "app/start/start_state.h"
#include "app/start/start_summary.h"
#include "app/state/start_url.h"
#include "app_test_support.h"
#include "bundle/exe_bundle.h"
#include "qvr_fixture.h"

namespace qv {
namespace {

using namespace app_test;
using test::little_endian;
using test::table_entry;

// Names no run mode and lists no resources, so the tests below also depend on the defaults for
// these. The window size is set to differ from the default width of 800, which a reload has to
// return to once the window part is gone.
const std::string kAppJson = R"({"app": {"name": "demo", "title": "Demo", "entry": "index.html"},
                                 "window": {"width": 1200, "height": 800}})";

// An executable with `payload` appended as a bundle.
fs::path bundled_executable(const ScratchFolder& folder, const std::string& payload) {
    // The length and the marker come last, so a reader can begin at the end of the file: find the
    // marker, read the eight length bytes before it, and step back that far to the payload. The
    // string after "\x7f" is a separate literal because the E of ELF is a hexadecimal digit and
    // would be read as part of the escape.
    return folder.write("engine", "\x7f" "ELF program" + payload + little_endian(payload.size(), 8) +
                                      std::string(kExeBundleMarker));
}

StartState start_in(const ScratchFolder& folder, std::optional<std::string> target = {},
                    std::optional<fs::path> exe = {}) {
    // When no executable is given, a file without the bundle marker takes its place. The choice
    // then falls to the target or the folder and does not depend on the test program's own file.
    return choose_start_state(target, {folder.path, exe ? *exe : folder.write("plain-engine", "no bundle")});
}

// Goes through the places in turn: an empty folder, a lone page, a named project and then the
// failures. Each uses its own folder, because choosing a start can write files into it.
TEST(DesktopStart, EachPlaceGivesItsSourceOrTheErrorPage) {
    ScratchFolder empty;
    const StartState setup = start_in(empty);
    EXPECT_TRUE(std::holds_alternative<BuiltInSource>(setup.runtime.source));
    EXPECT_EQ(setup.runtime.launch_kind, LaunchKind::BuiltInPage);
    EXPECT_FALSE(setup.development);
    EXPECT_FALSE(setup.runtime.error_message);
    EXPECT_EQ(start_summary_lines(setup.runtime).front(),
              "The current directory is missing app.json and index.html; setup page opened");

    ScratchFolder page_only;
    page_only.write("index.html", "<p>hi</p>");
    const StartState made = start_in(page_only);
    EXPECT_TRUE(made.development);
    EXPECT_FALSE(made.runtime.error_message) << made.runtime.error_message.value_or("");
    EXPECT_TRUE(fs::is_regular_file(page_only.path / "app.json"));
    // The generated main script is empty, so the page runs as it is until somebody adds code.
    EXPECT_EQ(fs::file_size(page_only.path / "main.qv"), 0u);
    EXPECT_EQ(app_start_url(made.runtime).value(), "qv://app/");

    ScratchFolder project;
    project.write("app.json", kAppJson);
    project.write("index.html", "<p>hi</p>");
    // The target is given by path while the current folder is the same one, and the result has to
    // be a project folder in development.
    const StartState named = start_in(project, project.path.string());
    EXPECT_TRUE(named.development);
    EXPECT_EQ(named.runtime.launch_kind, LaunchKind::ProjectDirectory);
    EXPECT_EQ(named.runtime.config.app.name, "demo");

    // An empty payload means the engine without a bundle, so those rows fail because of their
    // target. The other two have no target and fail inside the bundle, whose table starts with a
    // four-byte count of entries, here 1. The bytes ff and fe never occur in UTF-8.
    const struct {
        std::string what;
        std::optional<std::string> target;
        std::string payload;  // appended to the engine when not empty
        std::string message;  // the start of the error page's message
    } failures[] = {
        {"missing target", (project.path / "nothing").string(), "",
         "Configuration error: cannot access run target `" + (project.path / "nothing").string() + "`: "},
        {"a file that is no package", (project.path / "index.html").string(), "", "Bundle error: "},
        {"a bundle without app.json", {}, little_endian(1, 4) + table_entry("index.html", "x"),
         "Bundle error: Bundle is missing app.json; desktop project cannot start"},
        {"a bundle whose app.json is not UTF-8", {}, little_endian(1, 4) + table_entry("app.json", "\xff\xfe"),
         "Bundle error: Bundle text is not UTF-8: app.json"},
    };
    for (const auto& c : failures) {
        ScratchFolder where;
        const StartState failed =
            start_in(where, c.target, c.payload.empty() ? std::nullopt : std::optional(bundled_executable(where, c.payload)));
        // Has to stop the test when there is no message, since the following lines dereference it.
        ASSERT_TRUE(failed.runtime.error_message) << c.what;
        EXPECT_EQ(failed.runtime.error_message->rfind(c.message, 0), 0u) << c.what << ": " << *failed.runtime.error_message;
        EXPECT_EQ(failed.runtime.launch_kind, LaunchKind::BuiltInPage) << c.what;
        EXPECT_FALSE(failed.development) << c.what;
        // A failure while choosing does not end the program: the state still has a start address,
        // that of the error page.
        EXPECT_EQ(app_start_url(failed.runtime).value(), "qv://app/__qv_error__/error.html") << c.what;
        const auto lines = start_summary_lines(failed.runtime);
        EXPECT_EQ(lines.front(), "Startup error page opened") << c.what;
        EXPECT_EQ(lines.back(), "Startup error: " + *failed.runtime.error_message) << c.what;
    }
}

TEST(DesktopStart, ABundledFileListRunsFromTheEngine) {
    ScratchFolder folder;
    // The count of 2 in front has to match the number of entries that follow.
    const std::string table = little_endian(2, 4) + table_entry("app.json", kAppJson) +
                              table_entry("index.html", "<p>bundled</p>");
    const StartState start = start_in(folder, {}, bundled_executable(folder, table));
    ASSERT_FALSE(start.runtime.error_message) << *start.runtime.error_message;
    EXPECT_EQ(start.runtime.launch_kind, LaunchKind::Embedded);
    EXPECT_TRUE(std::holds_alternative<BundleSource>(start.runtime.source));
    // A bundle brings its own files, but the project root is still the current folder.
    EXPECT_EQ(start.runtime.project_root, folder.path);
    EXPECT_FALSE(start.development);
    // The whole summary in order. The mode is static although the configuration names none, and
    // the last line reports that the bundle has no main.qv.
    EXPECT_EQ(start_summary_lines(start.runtime),
              (std::vector<std::string>{"Desktop project configuration loaded successfully", "Application name: demo",
                                        "Window title: Demo", "Run mode: static", "Entry file: index.html",
                                        "Window size: 1200x800", "Resource source: QVR/Bundle embedded in executable",
                                        "QV main script: automatic (main.qv not found)"}));
}

// Unlike the failures above, which fall back to a built-in page and are not in development, a
// folder whose app.json cannot be parsed stays a development project.
TEST(DesktopStart, ABrokenProjectShowsTheErrorPageAsADevelopmentFolder) {
    ScratchFolder project;
    project.write("app.json", "{ broken");
    const StartState start = start_in(project);
    ASSERT_TRUE(start.runtime.error_message);
    EXPECT_TRUE(start.development);
    EXPECT_EQ(start.runtime.launch_kind, LaunchKind::ProjectDirectory);
    // Index 6 is the seventh line, where the summary of the bundled start above also names its
    // resource source.
    EXPECT_EQ(start_summary_lines(start.runtime)[6], "Resource source: development directory");
}

// What a reload asked of the window.
struct RecordingWindow {
    std::vector<std::string> calls;
    // Both hooks write to this object through the captured pointer, so it has to outlive them.
    // They report success and note the title and width or the address, which makes the order of
    // the calls visible too.
    DevWatchWindow hooks() {
        return {[this](const AppJson& config) -> Result<void, DesktopError> {
                    calls.push_back("apply " + config.app.title + " " + std::to_string(config.window.width));
                    return {};
                },
                [this](const std::string& url) -> Result<void, DesktopError> {
                    calls.push_back("navigate " + url);
                    return {};
                }};
    }
};

// Three reloads of one state: a valid change, a change that needs a new window, and a missing
// configuration. The state carries over from one to the next.
TEST(DesktopStart, HotReloadReplacesTheStateOrExplainsWhyNot) {
    ScratchFolder project;
    project.write("app.json", kAppJson);
    project.write("index.html", "<p>hi</p>");
    AppState state{GuardedState<AppRuntime>(start_in(project).runtime), true};
    RecordingWindow window;

    // The window part is left out, so the width returns from 1200 to the default 800. The window
    // is adjusted before the page is loaded again.
    project.write("app.json", R"({"app": {"name": "demo", "title": "Renamed", "entry": "index.html"}})");
    ASSERT_TRUE(dev_hot_reload(state, window.hooks()));
    EXPECT_EQ(window.calls, (std::vector<std::string>{"apply Renamed 800", "navigate qv://app/"}));

    // A refused setting comes back as an error from the reload itself, unlike a missing app.json,
    // which counts as a successful reload to the error page.
    project.write("app.json", R"({"app": {"name": "demo"}, "window": {"transparent": true, "hide_titlebar": true}})");
    auto refused = dev_hot_reload(state, window.hooks());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display_text(),
              "Configuration error: window.transparent can only be applied when creating the window; restart "
              "qv_app after changing it");

    fs::remove(project.path / "app.json");
    // Forgets the calls so far, so that the last comparison sees only those of the third reload.
    window.calls.clear();
    ASSERT_TRUE(dev_hot_reload(state, window.hooks()));
    // Taken only after the reload has returned, because the reload has to get at the same guarded
    // state in order to replace it.
    auto guard = lock_app_state(state);
    ASSERT_TRUE(guard);
    // index.html is still there. At start-up that would be enough to generate a new app.json, but
    // a reload reports the file as missing.
    EXPECT_EQ((**guard).error_message.value_or(""),
              "app.json does not exist: " + (project.path / "app.json").string());
    EXPECT_EQ(window.calls, (std::vector<std::string>{"apply QV App Error 800", "navigate qv://app/__qv_error__/error.html"}));
}

// First checks which folders are watched, then which changed paths count. A folder may be watched
// for one file only, so the second check has to sort out the rest.
TEST(DesktopStart, DevelopmentWatchesOnlyTheFoldersItsPatternsNeed) {
    ScratchFolder project;
    project.write("pages/a.html", "a");
    project.write("assets/css/site.css", "b");
    project.write("docs/readme.txt", "c");
    AppJson config;
    config.app = app_config_default();
    config.app.entry = "pages/a.html";
    config.resources = {"pages/", "assets/**", "later/", "docs/readme.txt"};
    config.exclude = {"assets/css/skip.css"};
    config.dev.delay = 250;
    // The planned folders are compared relative to this path, so it has to be resolved in the same
    // way as theirs.
    const fs::path root = fs::canonical(project.path);

    auto plan = plan_dev_watch(project.path, config, true);
    ASSERT_TRUE(plan) << plan.error().display_text();
    std::vector<std::string> folders;
    for (const auto& [key, folder] : plan->folders)
        folders.push_back(folder.path.lexically_relative(root).string() + (folder.recursive ? " recursive" : ""));
    EXPECT_EQ(folders, (std::vector<std::string>{".", "assets recursive", "docs", "pages recursive"}));
    EXPECT_EQ(plan->delay_millis, 250u);
    const struct {
        std::string path;
        bool counts;
    } events[] = {
        {"app.json", true}, {"pages/new/b.html", true}, {"assets/css/site.css", true},
        {"assets/css/skip.css", false}, {"docs/readme.txt", true}, {"docs/other.txt", false},
        {"notes.md", false}, {"../outside/app.json", false},
    };
    // A path is judged by name alone: pages/new/b.html counts although it was never created.
    // docs/other.txt lies in a watched folder but matches no pattern, skip.css is excluded from a
    // matching tree, and the app.json outside the root does not count despite its name.
    for (const auto& e : events) {
        const fs::path path = root / e.path;
        EXPECT_EQ(watch_event_is_relevant(plan->settings, std::span(&path, 1)), e.counts) << e.path;
    }

    // With watching off, app.json is still watched, in the root folder only, so a change to the
    // configuration is noticed while one to a page is not.
    config.dev.watch = false;
    plan = plan_dev_watch(project.path, config, true);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->folders.size(), 1u);
    for (const std::string path : {"app.json", "pages/a.html"}) {
        const fs::path full = root / path;
        EXPECT_EQ(watch_event_is_relevant(plan->settings, std::span(&full, 1)), path == "app.json") << path;
    }

    // A project folder that does not exist is an I/O error, whereas a bad pattern below is a
    // configuration error.
    EXPECT_EQ(plan_dev_watch(project.path / "gone", config, true).error().kind(), DesktopErrorKind::Io);
    // The range runs backwards, from z to a, which makes the pattern invalid.
    config.resources = {"[z-a]"};
    // Turned on again because the resource patterns played no part while watching was off.
    config.dev.watch = true;
    EXPECT_EQ(plan_dev_watch(project.path, config, true).error().display_text().rfind(
                  "Configuration error: Invalid resource glob `[z-a]`: ", 0),
              0u);
}

}  // namespace
}  // namespace qv
