// What the main window is built from: its profile, its start-up scripts,
// the call arguments its bridge accepts and the dropped-files payload.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "app/shell/drag_files.h"
#include "app/shell/page_bridge.h"
#include "app/shell/profile_folder.h"
#include "app/shell/startup_scripts.h"

namespace qv {
namespace {

EnvironmentReader environment(std::map<std::string, std::string> values) {
    return [values](const char* name) -> std::optional<std::string> {
        auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

AppJson config_with(std::string storage) {
    AppJson config;
    config.app = app_config_default();
    config.app.id = "com.example.notes";
    config.app.name = "Notes: draft?";
    config.app.id_generated = false;
    config.app.storage = std::move(storage);
    return config;
}

TEST(Profile, ByStorageMode) {
    const auto env = environment({{"XDG_DATA_HOME", "/xdg/data"}, {"HOME", "/home/u"}});
    auto app = choose_profile(config_with("app"), "dev.qv.app", env);
    ASSERT_TRUE(app.ok());
    EXPECT_EQ(app->kind, ProfileKind::Folder);
    EXPECT_EQ(app->folder, "/xdg/data/dev.qv.app/profiles/com.example.notes");
    EXPECT_EQ(choose_profile(config_with("private"), "dev.qv.app", env)->kind, ProfileKind::Ephemeral);
    EXPECT_EQ(choose_profile(config_with("global"), "dev.qv.app", env)->kind, ProfileKind::Global);

    AppJson generated = config_with("app");
    generated.app.id_generated = true;  // the name, made one folder component
    EXPECT_EQ(choose_profile(generated, "dev.qv.app", env)->folder, "/xdg/data/dev.qv.app/profiles/Notes_ draft_");
}

TEST(Profile, DataFolderFallsBackToHomeAndFailsWithoutEither) {
    EXPECT_EQ(choose_profile(config_with("app"), "id", environment({{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}}))
                  ->folder,
              "/h/.local/share/id/profiles/com.example.notes");
    auto none = choose_profile(config_with("app"), "id", environment({}));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(format_app_error(none.error()).rfind("Configuration error: Failed to resolve application data directory: ", 0),
              0u);
}

TEST(Profile, FolderIsMadeForTheOwnerOnly) {
    char pattern[] = "/tmp/qv-profile-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path root(pattern);
    const auto folder = root / "dev.qv.app" / "profiles" / "key";
    ASSERT_TRUE(make_profile_folder(folder).ok());
    for (const auto& made : {root / "dev.qv.app", root / "dev.qv.app" / "profiles", folder}) {
        struct stat info {};
        ASSERT_EQ(::stat(made.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
    }
    ::chmod(folder.c_str(), 0755);  // left open by someone: closed again
    ASSERT_TRUE(make_profile_folder(folder).ok());
    struct stat info {};
    ::stat(folder.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::filesystem::remove_all(root);
}

TEST(StartupScripts, OrderAndPresenceFollowTheConfiguration) {
    struct Case {
        bool transparent, development, devtools;
        std::size_t count;
    } cases[] = {{false, false, false, 2}, {true, false, false, 1}, {false, true, true, 2}, {true, true, false, 1}};
    for (const auto& c : cases) {
        AppJson config;
        config.window.transparent = c.transparent;
        config.dev.devtools = c.devtools;
        const auto scripts = main_window_startup_scripts(config, c.development);
        ASSERT_EQ(scripts.size(), c.count);
        if (!c.transparent) {
            EXPECT_EQ(scripts.front(), spinner_script());
        }
        const std::string& combined = scripts.back();
        EXPECT_EQ(combined.rfind(std::string(bridge_script()), 0), 0u);
        EXPECT_EQ(combined.find(std::string(refresh_keys_script())) != std::string::npos, c.development);
        EXPECT_EQ(combined.find(std::string(devtools_keys_script())) != std::string::npos, c.devtools);
    }
    // The page's bridge and the native relay agree on their events.
    for (auto event : {kBridgeInvokeEvent, kBridgeReplyEvent}) {
        const std::string quoted = "'" + std::string(event) + "'";
        EXPECT_NE(bridge_script().find(quoted), std::string::npos);
        EXPECT_NE(bridge_relay_script().find(quoted), std::string::npos);
    }
}

TEST(PageBridge, ArgumentsMustBeOneJsonObject) {
    EXPECT_EQ(parse_bridge_args("x", R"({"a":[1,{"b":null}]})").value().at("a").as_array().size(), 2u);
    for (const char* bad : {"[1]", "3", "{", "", "{\"a\":1} x"}) {
        auto parsed = parse_bridge_args("app_info", bad);
        ASSERT_FALSE(parsed.ok()) << bad;
        EXPECT_EQ(parsed.error(), "invalid args for command `app_info`: expected a JSON object");
    }
    std::string deep(100, '[');
    EXPECT_FALSE(parse_bridge_args("x", "{\"a\":" + deep + std::string(100, ']') + "}").ok());
}

TEST(DragFiles, PathsBecomeAbsoluteInTheirOrder) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(drag_files_payload({"/tmp/b.txt", "a b.txt"}),
              std::string(R"({"paths":["/tmp/b.txt",")") + cwd + R"(/a b.txt"]})");
    EXPECT_EQ(drag_files_payload({}), R"({"paths":[]})");
}

}  // namespace
}  // namespace qv
