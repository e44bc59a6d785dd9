// What the main window is built from: its profile, its start-up scripts,
// the calls and replies its bridge carries and the dropped-files payload.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/shell/drag_files.h"
#include "app/shell/bridge_messages.h"
#include "app/shell/page_bridge.h"
#include "app/shell/profile_folder.h"
#include "app/shell/startup_scripts.h"

namespace qv {
namespace {

// The reader owns a copy of the map, so it stays valid after the argument is gone. A name that is
// not in the map gives nullopt, which is different from a variable set to an empty string.
EnvironmentReader environment(std::map<std::string, std::string> values) {
    return [values](const char* name) -> std::optional<std::string> {
        auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

// The id is marked as not generated, so it names the profile folder. The name holds a colon and a
// question mark on purpose, for the test that uses it as a folder name.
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
    // These two modes are checked by kind alone, with no folder expected.
    EXPECT_EQ(choose_profile(config_with("private"), "dev.qv.app", env)->kind, ProfileKind::Ephemeral);
    EXPECT_EQ(choose_profile(config_with("global"), "dev.qv.app", env)->kind, ProfileKind::Global);

    AppJson generated = config_with("app");
    generated.app.id_generated = true;  // the name, made one folder component
    // The colon and the question mark each become an underscore and the space stays, so "Notes:
    // draft?" turns into "Notes_ draft_".
    EXPECT_EQ(choose_profile(generated, "dev.qv.app", env)->folder, "/xdg/data/dev.qv.app/profiles/Notes_ draft_");
}

TEST(Profile, DataFolderFallsBackToHomeAndFailsWithoutEither) {
    // A relative XDG_DATA_HOME is ignored as if it were unset, and the path is built from HOME
    // instead.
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
    // The parents count as well: every level that had to be created must be closed to other users,
    // not just the last one.
    for (const auto& made : {root / "dev.qv.app", root / "dev.qv.app" / "profiles", folder}) {
        struct stat info {};
        ASSERT_EQ(::stat(made.c_str(), &info), 0);
        // The mask drops the file type bits, which st_mode also carries.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
    }
    ::chmod(folder.c_str(), 0755);  // left open by someone: closed again
    // Calling it on an existing folder succeeds and also resets the mode from 0755 to 0700, so it
    // can be run at every start.
    ASSERT_TRUE(make_profile_folder(folder).ok());
    struct stat info {};
    ::stat(folder.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::filesystem::remove_all(root);
}

TEST(StartupScripts, OrderAndPresenceFollowTheConfiguration) {
    // An opaque window gets the spinner script and the combined script, a transparent one only the
    // combined script. The development and devtools flags change what is in the combined script,
    // not the count.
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
        // The last script is the combined one in either case. It must begin with the bridge, and
        // the key handlers are looked for anywhere after that.
        const std::string& combined = scripts.back();
        EXPECT_EQ(combined.rfind(std::string(bridge_script()), 0), 0u);
        EXPECT_EQ(combined.find(std::string(refresh_keys_script())) != std::string::npos, c.development);
        EXPECT_EQ(combined.find(std::string(devtools_keys_script())) != std::string::npos, c.devtools);
    }
    // The page's bridge and the native relay agree on their events.
    for (auto event : {kBridgeInvokeEvent, kBridgeReplyEvent}) {
        // The quotes make the search look for the whole event name as a script string, so a longer
        // name that merely contains it does not match.
        const std::string quoted = "'" + std::string(event) + "'";
        EXPECT_NE(bridge_script().find(quoted), std::string::npos);
        EXPECT_NE(bridge_relay_script().find(quoted), std::string::npos);
    }
}

// Gives arrays inside one another: nested(2) is "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(PageBridge, CallsAreReadOnceAndArgumentsMustBeOneObject) {
    const std::string refused_args = "invalid args for command `app_info`: expected a JSON object";
    // The id is kept as JSON text, so the number 7 stays 7 and a string keeps its quotes, ready to
    // go into the reply. With the args object itself, nested(63) makes 64 levels and passes, and
    // nested(64) makes 65 and is refused. A refused call still carries its id and command, so it
    // can be answered.
    const struct {
        std::string text;
        const char* id;
        const char* command;
        std::optional<std::string> args;  // as JSON; none: the call is refused
    } cases[] = {
        {R"({"id":7,"cmd":"app_info","args":{"path":"p","n":[1,{"b":null}]}})", "7", "app_info",
         R"({"path":"p","n":[1,{"b":null}]})"},
        {R"({"id":"devtools-1","cmd":"window_open_devtools","args":{}})", "\"devtools-1\"", "window_open_devtools",
         "{}"},
        {R"({"cmd":"app_quit","id":3})", "3", "app_quit", "{}"},
        {R"({"id":4,"cmd":"app_info","args":[1]})", "4", "app_info", std::nullopt},
        {R"({"id":4,"cmd":"app_info","args":null})", "4", "app_info", std::nullopt},
        {R"({"id":5,"cmd":"app_info","args":{"a":)" + nested(63) + "}}", "5", "app_info",
         R"({"a":)" + nested(63) + "}"},
        {R"({"id":6,"cmd":"app_info","args":{"a":)" + nested(64) + "}}", "6", "app_info", std::nullopt},
        {R"({"id":8,"cmd":"app_info","args":{"a":)", "8", "app_info", std::nullopt},
    };
    for (const auto& c : cases) {
        auto call = read_bridge_call(c.text);
        ASSERT_TRUE(call.has_value()) << c.text;
        EXPECT_EQ(call->id, c.id);
        EXPECT_EQ(call->command, c.command);
        if (c.args) {
            EXPECT_FALSE(call->refusal.has_value()) << c.text;
            EXPECT_EQ(boost::json::serialize(call->args), *c.args);
        } else {
            EXPECT_EQ(call->refusal.value_or(""), refused_args) << c.text;
        }
    }
    // These give no call at all instead of a refused one. The cut-off text with a string id is
    // among them, while the one with the numeric id 8 above still gets its refusal.
    for (const char* text : {"", "5", "[1]", "{", R"({"id":"x","cmd":"app_info","args":)"})
        EXPECT_FALSE(read_bridge_call(text).has_value()) << text;
}

TEST(PageBridge, TheHeadNamesTheCommandWithoutReadingTheRest) {
    // A head needs the id first, as a bare number without a leading zero, and then a closed
    // command string without escapes. What follows may be cut off. An empty command still makes a
    // head, so nullptr and not "" marks the rows without one.
    const struct {
        const char* text;
        const char* command;  // none: no head
    } cases[] = {
        {R"({"id":12,"cmd":"app_engine_version","args":{)", "app_engine_version"},
        {R"({"id":1,"cmd":"","args":{}})", ""},
        {R"({"id":1,"cmd":"a\"b"})", nullptr},
        {R"({"cmd":"app_platform","id":1})", nullptr},
        {R"({"id":"1","cmd":"app_platform"})", nullptr},
        {R"({"id":03,"cmd":"app_platform"})", nullptr},
        {R"({"id":0,"cmd":"app_platform"})", "app_platform"},
        {R"({"id":1,"cmd":"app_platform)", nullptr},
    };
    for (const auto& c : cases) {
        auto head = peek_bridge_head(c.text);
        EXPECT_EQ(head.has_value(), c.command != nullptr) << c.text;
        if (head && c.command) {
            EXPECT_EQ(head->command, c.command);
        }
    }
}

TEST(PageBridge, RepliesCarryTheCommandsTextAsItIs) {
    const std::string deep = nested(5000);
    // A successful text goes into the reply unchanged if it is exactly one JSON value, and "1 2"
    // or "{" become null. An error is any text and is escaped as a string. In both, a byte that is
    // not valid UTF-8 is replaced by U+FFFD, the bytes ef bf bd.
    const struct {
        bool ok;
        std::string text;
        std::string value;  // what the page reads: `value` as JSON, or `error` as text
    } cases[] = {
        {true, R"({"a":[1,"b",null],"c":{"d":true}})", R"({"a":[1,"b",null],"c":{"d":true}})"},
        {true, deep, deep},
        {true, "\"caf\xff\"", "\"caf\xef\xbf\xbd\""},
        {true, "", "null"},
        {true, "{", "null"},
        {true, "1 2", "null"},
        {false, "say \"hi\"\n\\ \x01 \xc3\xa9", "say \"hi\"\n\\ \x01 \xc3\xa9"},
        {false, "bad \xff byte", "bad \xef\xbf\xbd byte"},
    };
    for (const auto& c : cases) {
        const std::string reply = bridge_reply("9", c.ok, c.text);
        // This check also has to cope with the 5000 nested arrays. Boost's parser stops at 32
        // levels by default, so it is used only for the flat error replies below.
        EXPECT_TRUE(is_json_text(reply)) << reply;
        if (c.ok) {
            EXPECT_EQ(reply, R"({"id":9,"ok":true,"value":)" + c.value + "}");
        } else {
            boost::json::parse_options options;
            const boost::json::value read = boost::json::parse(reply, {}, options);
            EXPECT_EQ(read.at("id").as_int64(), 9);
            EXPECT_EQ(read.at("ok").as_bool(), false);
            EXPECT_EQ(read.at("error").as_string(), c.value);
        }
    }
}

TEST(DragFiles, PathsBecomeAbsoluteInTheirOrder) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The relative name is joined to the working directory and keeps its space. The expected text
    // inserts that directory unescaped, so the test needs one whose path has no characters that
    // JSON escapes.
    EXPECT_EQ(drag_files_payload({"/tmp/b.txt", "a b.txt"}),
              std::string(R"({"paths":["/tmp/b.txt",")") + cwd + R"(/a b.txt"]})");
    // No files still gives a complete object with an empty list, so a reader finds `paths` either
    // way.
    EXPECT_EQ(drag_files_payload({}), R"({"paths":[]})");
}

}  // namespace
}  // namespace qv
