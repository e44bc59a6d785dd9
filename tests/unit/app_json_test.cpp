// Reading, normalising and validating app.json, and a new project's files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bundle/app_json.h"
#include "bundle/app_json_rules.h"
#include "entry_child_process.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Feeds JSON texts to the app.json reader and compares either the resulting settings or the exact
// text of the refusal. Most tests go through two helpers: this one expects success and returns the
// settings, and `refusal` turns the outcome into one string. On failure this helper records the
// error and returns default settings, since ASSERT_ macros cannot be used in a function that
// returns a value. The later tests leave strings for real files: they write into a temporary
// folder, read it back, and check what creating a project adds and what it leaves alone.
AppJson parsed(std::string_view text) {
    auto config = parse_app_json(text);
    EXPECT_TRUE(config.ok()) << (config.ok() ? "" : config.error().display_text()) << "\n" << text;
    return config.ok() ? config.value() : AppJson{};
}

// The display text of the refusal, or "ok".
std::string refusal(std::string_view text) {
    auto config = parse_app_json(text);
    return config.ok() ? "ok" : config.error().display_text();
}

TEST(AppJson, AnEmptyObjectTakesEveryDefault) {
    const AppJson config = parsed("{}");
    EXPECT_EQ(config.app.name, "QVApp");
    // With no id given, one is made from the name: `QVApp` becomes `qvapp` behind the prefix, and
    // id_generated records that it was not written by the user.
    EXPECT_EQ(config.app.id, std::string(kAppIdPrefix) + ".qvapp");
    EXPECT_TRUE(config.app.id_generated);
    EXPECT_EQ(config.app.title, "QV Desktop Application");
    EXPECT_EQ(config.app.version, "1.0.0");
    EXPECT_EQ(config.app.mode, "static");
    EXPECT_EQ(config.app.entry, "index.html");
    EXPECT_EQ(config.app.storage, "app");
    EXPECT_EQ(config.app.main.kind, AppMain::Kind::Automatic);
    // The whole section is compared with a default-built one, and the lines after it pin some of
    // the actual numbers, so changing a default in the struct still fails the test.
    EXPECT_EQ(config.window, WindowConfig{});
    EXPECT_EQ(config.window.width, 800u);
    EXPECT_EQ(config.window.height, 500u);
    EXPECT_TRUE(config.window.resizable);
    EXPECT_TRUE(config.dev.watch);
    EXPECT_EQ(config.dev.delay, 500u);
    EXPECT_FALSE(config.dev.devtools);
    EXPECT_TRUE(config.dev.console);
    EXPECT_TRUE(config.resources.empty() && config.exclude.empty());
    EXPECT_EQ(config.app, app_config_default());
    // An empty `app` section must give the same result as a missing one.
    EXPECT_EQ(parsed(R"({"app": {}})").app, app_config_default());
}

TEST(AppJson, TextsAreTrimmedAndNormalised) {
    // The raw string keeps backslashes as they are, so `\\` reaches the reader as a JSON escape
    // for one backslash. Unknown keys, even with nested values, are skipped at every level used
    // here.
    const AppJson config = parsed(R"({
      "app": {"id": "  Com.Example.App ", "name": " My App 2 ", "title": " ", "version": "\t2.0 ",
              "description": "  ", "copyright": " (c) me ", "mode": " SERVER ", "storage": "Private",
              "icon": " icons\\app.ICO ", "main": " scripts\\main.qv ",
              "file_associations": [{"extensions": [".TXT", "txt", "..md"], "icon": " ", "description": " Text "}]},
      "window": {"width": 0, "height": 0, "unknown": [1, {"x": null}]},
      "resources": [" assets\\** ", "a"], "exclude": ["x\\y"], "other": {"deep": [[[]]]}
    })");
    // The id is lowercased, while the name and the icon path keep their case.
    EXPECT_EQ(config.app.id, "com.example.app");
    EXPECT_FALSE(config.app.id_generated);
    EXPECT_EQ(config.app.name, "My App 2");
    // A blank title falls back to the default, but a blank description counts as absent, as the
    // description has no default text.
    EXPECT_EQ(config.app.title, "QV Desktop Application");
    EXPECT_EQ(config.app.version, "2.0");
    EXPECT_FALSE(config.app.description.has_value());
    EXPECT_EQ(config.app.copyright, "(c) me");
    EXPECT_EQ(config.app.mode, "server");
    // The default entry depends on the mode, so the mode has to be normalised first: ` SERVER `
    // must already read as `server` here.
    EXPECT_EQ(config.app.entry, kServerEntryDefault);
    EXPECT_EQ(config.app.storage, "private");
    EXPECT_EQ(config.app.icon, "icons/app.ICO");
    EXPECT_EQ(config.app.main, (AppMain{AppMain::Kind::Script, "scripts/main.qv"}));
    ASSERT_EQ(config.app.file_associations.size(), 1u);
    const auto& association = config.app.file_associations[0];
    // Extensions lose their leading dots and their case, then are sorted with repeats removed:
    // `.TXT`, `txt` and `..md` give `md` and `txt`. A repeat inside one association is merged,
    // whereas one across two associations is refused.
    EXPECT_EQ(association.extensions, (std::vector<std::string>{"md", "txt"}));
    EXPECT_FALSE(association.icon.has_value());
    EXPECT_EQ(association.description, "Text");
    // A width or height of 0 means the default, not an empty window.
    EXPECT_EQ(config.window.width, 800u);
    EXPECT_EQ(config.window.height, 500u);
    EXPECT_EQ(config.resources, (std::vector<std::string>{"assets/**", "a"}));
    EXPECT_EQ(config.exclude, (std::vector<std::string>{"x/y"}));
    EXPECT_EQ(parsed(R"({"app": {"name": "My App 2"}})").app.id, std::string(kAppIdPrefix) + ".my_app_2");
    EXPECT_EQ(parsed(R"({"app": {"entry": "pages\\a.html"}})").app.entry, "pages/a.html");
    EXPECT_EQ(parsed(R"({"app": {"mode": "remote"}})").app.entry, kRemoteEntryPlaceholder);
    // In server mode the entry is a URL and keeps its backslash, unlike the static page path two
    // lines above.
    EXPECT_EQ(parsed(R"({"app": {"mode": "server", "entry": "http://h/a\\b"}})").app.entry, "http://h/a\\b");
}

TEST(AppJson, TheMainScriptSetting) {
    const struct {
        const char* main;
        AppMain expected;
    } cases[] = {
        {"null", {}},
        {"true", {}},
        {"false", {AppMain::Kind::Disabled, {}}},
        {"\" \\u3000 \"", {AppMain::Kind::Disabled, {}}},
        {"\" app\\\\start.qv \"", {AppMain::Kind::Script, "app/start.qv"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsed(std::string(R"({"app": {"main": )") + c.main + "}}").app.main, c.expected) << c.main;
    // The remaining JSON types are refused while reading, hence a parse error and not a
    // configuration error.
    for (const char* wrong : {"1", "[]", "{}"}) {
        const std::string text = refusal(std::string(R"({"app": {"main": )") + wrong + "}}");
        EXPECT_EQ(text.rfind("JSON parse error: app.main must be a string, false, true, or null", 0), 0u) << text;
    }
}

// A section may be an array whose items fill the fields by position. Fields past the end of the
// array keep their defaults, as `fullscreen` and `console` do here. Reordering the fields would
// therefore change what such files mean.
TEST(AppJson, SectionsReadAsArraysInFieldOrder) {
    const AppJson config = parsed(R"({"window": [640, 480, false], "dev": [false, 20]})");
    EXPECT_EQ(config.window.width, 640u);
    EXPECT_EQ(config.window.height, 480u);
    EXPECT_FALSE(config.window.resizable);
    EXPECT_FALSE(config.window.fullscreen);
    EXPECT_FALSE(config.dev.watch);
    EXPECT_EQ(config.dev.delay, 20u);
    EXPECT_TRUE(config.dev.console);
}

TEST(AppJson, WhatTheJsonReaderRefuses) {
    // The rows cover broken syntax, a leading byte order mark, text after the document, wrong
    // types, repeated keys and too many items in a section array. 4294967296 is one more than a
    // 32-bit unsigned field can hold. A null name is refused although a null `main` is accepted.
    const char* cases[] = {
        "",
        "{",
        "\xEF\xBB\xBF{}",
        "{} {}",
        R"({"window": {"width": -1}})",
        R"({"window": {"width": 4294967296}})",
        R"({"window": {"width": 1.5}})",
        R"({"dev": {"delay": "5"}})",
        R"({"app": {"name": null}})",
        R"({"app": {"name": "a", "name": "b"}})",
        R"({"app": [], "app": []})",
        R"({"window": [1, 2, true, true, true, true, true, true]})",
        R"({"resources": "a"})",
        R"({"resources": [1]})",
        R"({"app": {"file_associations": null}})",
        R"([{"file_associations": {}}])",
        "[]]",
    };
    for (const char* text : cases) {
        const std::string message = refusal(text);
        // The prefix shows which stage refused the text: the reader gives this one, while the
        // rules on well-formed settings give `Configuration error: `.
        EXPECT_EQ(message.rfind("JSON parse error: ", 0), 0u) << text << " -> " << message;
    }
}

TEST(AppJson, EveryRuleRefusesWithItsText) {
    // Each row breaks one rule and gives the full text after the common prefix. Paths are quoted
    // after normalising, so `C:\x.html` appears as `C:/x.html`, but a name is quoted with its
    // backslash. List entries are counted from 0. A blank extension is trimmed to nothing, which
    // is why that message ends after its colon.
    const struct {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"app": {"id": "single"}})",
         "app.id must be a reverse-domain identifier of at most 255 bytes with at least two segments"},
        {R"({"app": {"id": "com..x"}})",
         "app.id contains invalid segment ``; only letters, digits, _, and - are allowed, and segments must begin "
         "and end with a letter or digit"},
        {R"({"app": {"id": "com.-x"}})",
         "app.id contains invalid segment `-x`; only letters, digits, _, and - are allowed, and segments must "
         "begin and end with a letter or digit"},
        {R"({"app": {"id": "com.a b"}})",
         "app.id contains invalid segment `a b`; only letters, digits, _, and - are allowed, and segments must "
         "begin and end with a letter or digit"},
        {R"({"app": {"name": "a/b"}})", "app.name must be a filename and cannot contain a path: a/b"},
        {R"({"app": {"name": "C:\\x"}})", "app.name must be a filename and cannot contain a path: C:\\x"},
        {R"({"app": {"name": "a:b"}})", "app.name must be a filename and cannot contain a path: a:b"},
        {R"({"app": {"name": "what?"}})", "app.name contains characters invalid in Windows filenames: what?"},
        {R"({"app": {"name": "a\u0085b"}})", "app.name contains characters invalid in Windows filenames: a\u0085b"},
        {R"({"app": {"name": "a\u0001"}})", "app.name contains characters invalid in Windows filenames: a\u0001"},
        {R"({"app": {"mode": "desktop"}})", "app.mode must be static, server, or remote; current value: desktop"},
        {R"({"app": {"storage": "disk"}})", "app.storage must be app, private, or global; current value: disk"},
        {R"({"app": {"entry": "a/../b.html"}})", "app.entry cannot contain ..: a/../b.html"},
        {R"({"app": {"entry": "C:\\x.html"}})", "app.entry must be a relative path: C:/x.html"},
        {R"({"app": {"entry": "\\\\srv\\share\\x"}})", "app.entry must be a relative path: //srv/share/x"},
        {R"({"app": {"entry": "/x.html"}})", "app.entry cannot use a root path: /x.html"},
        {R"({"app": {"entry": "C:x.html"}})", "app.entry cannot use a root path: C:x.html"},
        {R"({"app": {"entry": "a\u0000b"}})", "app.entry contains a null byte"},
        {R"({"app": {"mode": "server", "entry": "ftp://h/"}})", "server mode entry point must begin with http:// or https://"},
        {R"({"app": {"mode": "remote", "entry": "http://[::1"}})", "Invalid remote entry URL: invalid IPv6 address"},
        {R"({"app": {"mode": "server", "entry": "no scheme"}})", "Invalid server entry URL: relative URL without a base"},
        {R"({"app": {"main": "../m.qv"}})", "app.main cannot contain ..: ../m.qv"},
        {R"({"app": {"icon": "a.png"}})", "app.icon currently supports only .ico files: a.png"},
        {R"({"app": {"icon": ".ico"}})", "app.icon currently supports only .ico files: .ico"},
        {R"({"app": {"icon": "/a.ico"}})", "app.icon cannot use a root path: /a.ico"},
        {R"({"app": {"description": "a\u0000"}})", "app.description contains a null byte"},
        {R"({"app": {"copyright": "a\u0000"}})", "app.copyright contains a null byte"},
        {R"({"app": {"file_associations": [{}]}})",
         "app.file_associations[0].extensions requires at least one extension"},
        {R"({"app": {"file_associations": [{"extensions": ["a"]}, {"extensions": ["tar.gz"]}]}})",
         "app.file_associations[1] contains an invalid extension: tar.gz"},
        {R"({"app": {"file_associations": [{"extensions": ["abcdefghijklmnopqrstuvwxyzabcdefg"]}]}})",
         "app.file_associations[0] contains an invalid extension: abcdefghijklmnopqrstuvwxyzabcdefg"},
        {R"({"app": {"file_associations": [{"extensions": [" "]}]}})",
         "app.file_associations[0] contains an invalid extension: "},
        {R"({"app": {"file_associations": [{"extensions": ["TXT"]}, {"extensions": [".txt"]}]}})",
         "app.file_associations contains a duplicate extension: txt"},
        {R"({"app": {"file_associations": [{"extensions": ["a"], "description": "\u0000"}]}})",
         "app.file_associations[0].description contains a null byte"},
        {R"({"app": {"file_associations": [{"extensions": ["a"], "context_menu": "\u0000"}]}})",
         "app.file_associations[0].context_menu contains a null byte"},
        {R"({"app": {"file_associations": [{"extensions": ["a"], "icon": "x\\..\\a.ico"}]}})",
         "app.file_associations[0].icon cannot contain ..: x/../a.ico"},
        {R"({"app": {"file_associations": [{"extensions": ["a"], "icon": "a.bmp"}]}})",
         "app.file_associations[0].icon currently supports only .ico files: a.bmp"},
        {R"({"window": {"transparent": true}})", "window.hide_titlebar=true is required when window.transparent=true"},
        {R"({"resources": [" "]})", "resources cannot contain an empty path"},
        {R"({"resources": ["D:/x"]})", "resources cannot use an absolute path: D:/x"},
        {R"({"resources": ["/assets/**"]})", "resources cannot contain a root path: /assets/**"},
        {R"({"exclude": ["a\\..\\b"]})", "exclude cannot contain a .. path: a/../b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(c.json), std::string("Configuration error: ") + c.message) << c.json;
    // The id's length: 255 bytes pass, 256 do not.
    const std::string long_id = "a." + std::string(253, 'b');
    EXPECT_EQ(refusal(R"({"app": {"id": ")" + long_id + "\"}}"), "ok");
    EXPECT_NE(refusal(R"({"app": {"id": ")" + long_id + "b\"}}").find("reverse-domain"), std::string::npos);
    // The `.ico` test ignores case, and names may hold letters outside ASCII.
    EXPECT_EQ(refusal(R"({"app": {"icon": "Icons/App.ICO", "name": "Ünïcode App"}})"), "ok");
    // A leading `.` segment is allowed in a path; it is `..` that the rule refuses.
    EXPECT_EQ(refusal(R"({"app": {"entry": "./index.html"}})"), "ok");
    // The counterpart of the transparent row above: with the title bar hidden, the same setting
    // passes.
    EXPECT_EQ(refusal(R"({"window": {"transparent": true, "hide_titlebar": true}})"), "ok");
}

TEST(AppJson, TheNullByteOfAPatternIsShownWithIt) {
    // This case cannot join the table above, whose messages are C strings that would end at the
    // null byte. Appending the character to a std::string keeps it in the comparison.
    EXPECT_EQ(refusal(R"({"resources": ["a\u0000"]})"),
              std::string("Configuration error: resources contains an invalid null byte: a") + '\0');
}

// Only ASCII letters and digits survive, in lowercase. Each run of other characters between them
// becomes one underscore, however many bytes it has, and runs at either end disappear: `--a--b--`
// gives `a_b` and `x中文y` gives `x_y`. If nothing is left, the slug is `app`.
TEST(AppJson, GeneratedIds) {
    const struct {
        const char* name;
        const char* slug;
    } cases[] = {{"My App 2", "my_app_2"}, {"!!!", "app"}, {"", "app"}, {"--a--b--", "a_b"},
                 {"Ça va", "a_va"}, {"x中文y", "x_y"}, {"ABC", "abc"}, {"a  ", "a"}};
    for (const auto& c : cases) EXPECT_EQ(default_app_id(c.name), std::string(kAppIdPrefix) + "." + c.slug) << c.name;
}

// validate_app_name is a separate check from the rules applied while parsing, and its texts differ
// slightly (`file name` against `filename`), so the two sets of messages cannot be shared. It also
// refuses a blank name and the DEL character.
TEST(AppJson, TheBuildNameCheck) {
    const struct {
        const char* name;
        const char* message;  // null: accepted
    } cases[] = {
        {"My App", nullptr},
        {"  ", "app.name cannot be empty"},
        {"a/b", "app.name must be a file name and cannot contain a path: a/b"},
        {"a\\b", "app.name must be a file name and cannot contain a path: a\\b"},
        {"\\\\.\\x", "app.name must be a file name and cannot contain a path: \\\\.\\x"},
        {"a|b", "app.name contains characters that are invalid in Windows file names: a|b"},
        {"a\x7f", "app.name contains characters that are invalid in Windows file names: a\x7f"},
    };
    for (const auto& c : cases) {
        auto result = validate_app_name(c.name);
        // The null marker has to be handled first, because appending a null pointer to a
        // std::string is undefined.
        if (!c.message)
            EXPECT_TRUE(result.ok()) << c.name;
        else
            EXPECT_EQ(result.ok() ? "ok" : result.error().display_text(), std::string("Configuration error: ") + c.message);
    }
}

TEST(AppJson, AFileMustBeUtf8AndReadable) {
    const fs::path dir = test::make_temp_dir();
    const auto write = [&](const char* name, std::string_view bytes) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the returned path is read.
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return dir / name;
    };
    // 0xE9 is `é` in Latin-1, but in UTF-8 it opens a three-byte sequence that the following quote
    // breaks. The encoding is checked before the JSON, so this is an I/O error and not a parse
    // error.
    auto bad = read_app_json_file(write("latin1.json", "{\"app\": {\"name\": \"\xe9\"}}"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display_text(), "I/O error: stream did not contain valid UTF-8");
    auto missing = read_app_json_file(dir / "none.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().display_text(), "I/O error: No such file or directory (os error 2)");
    auto folder = read_app_json_file(dir);
    ASSERT_FALSE(folder.ok());
    // A folder in place of the file must also fail as an I/O error; only the kind is compared
    // here, not the wording.
    EXPECT_EQ(folder.error().kind(), DesktopErrorKind::Io);
    auto good = read_app_json_file(write("good.json", R"({"app": {"name": "Good"}})"));
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good->app.name, "Good");
    fs::remove_all(dir);
}

TEST(AppJson, HostileTextsAreRefusedWithoutCrashing) {
    // The brackets are never closed, so a refusal is certain. What matters is that it comes back
    // as an error and that 200000 levels do not exhaust the stack, both under an ignored key and
    // at the top level.
    const std::string deep(200000, '[');
    EXPECT_EQ(refusal(R"({"x": )" + deep + "}").rfind("JSON parse error: ", 0), 0u);
    EXPECT_EQ(refusal(deep).rfind("JSON parse error: ", 0), 0u);
    // 10 << 20 is 10485760 bytes. Title and name have no length limit of their own, so both long
    // texts are accepted as long as the id is short.
    const std::string huge(10 << 20, 'a');
    EXPECT_EQ(refusal(R"({"app": {"title": ")" + huge + "\"}}"), "ok");
    EXPECT_EQ(refusal(R"({"app": {"id": "a.b", "name": ")" + huge + "\"}}"), "ok");
    // A name that long makes an id past 255 bytes.
    EXPECT_NE(refusal(R"({"app": {"name": ")" + huge + "\"}}").find("reverse-domain"), std::string::npos);
    // The same limit holds for an id written out in the file, not only for a generated one.
    EXPECT_NE(refusal(R"({"app": {"id": "a.)" + huge + "\"}}").find("reverse-domain"), std::string::npos);
}

TEST(AppJson, TheStartingFilesOfANewProject) {
    const fs::path dir = test::make_temp_dir();
    const fs::path empty = dir / "empty";
    fs::create_directory(empty);
    auto made = write_default_app_json(empty);
    ASSERT_TRUE(made.ok()) << made.error().display_text();
    // The script is created empty, which is enough for the `main` setting of the new app.json to
    // point at an existing file.
    EXPECT_EQ(fs::file_size(empty / "main.qv"), 0u);
    std::ifstream in(empty / "app.json", std::ios::binary);
    std::stringstream written;
    written << in.rdbuf();
    // The file must hold the template byte for byte; the next line pins that it ends at the
    // closing brace with no newline.
    EXPECT_EQ(written.str(), app_json_template_text());
    EXPECT_EQ(written.str().back(), '}');
    auto reread = read_app_json_file(empty / "app.json");
    ASSERT_TRUE(reread.ok());
    // The returned settings must equal what a later read of the file gives, so callers can use
    // them without reading it again.
    EXPECT_EQ(reread.value(), made.value());
    EXPECT_EQ(made->app.name, "QV-APP");
    EXPECT_EQ(made->app.id, std::string(kAppIdPrefix) + ".qv_app");
    // The template spells its id out, so it counts as given, unlike the one derived for an empty
    // object.
    EXPECT_FALSE(made->app.id_generated);
    EXPECT_EQ(made->app.main, (AppMain{AppMain::Kind::Script, "main.qv"}));
    EXPECT_TRUE(made->dev.devtools);
    EXPECT_EQ(made->resources, (std::vector<std::string>{"app.json", "index.html", "assets/**"}));

    // An existing app.json is read, never replaced; the missing main.qv is made.
    const fs::path existing = dir / "existing";
    // This folder starts with an app.json and no script, the reverse of what the next step sets
    // up.
    fs::create_directory(existing);
    std::ofstream(existing / "app.json") << R"({"app": {"name": "Mine"}})";
    auto kept = write_default_app_json(existing);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->app.name, "Mine");
    EXPECT_TRUE(fs::is_regular_file(existing / "main.qv"));
    std::ofstream(existing / "main.qv") << "print(1)";
    // Opening the file again truncates it, so the valid settings are replaced by ones with an
    // unknown mode.
    std::ofstream(existing / "app.json") << R"({"app": {"mode": "x"}})";
    auto broken = write_default_app_json(existing);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind(), DesktopErrorKind::Config);
    // The 8 bytes are `print(1)`: an existing script keeps its content even when the settings
    // beside it are refused.
    EXPECT_EQ(fs::file_size(existing / "main.qv"), 8u);

    const fs::path folder_main = dir / "folder_main";
    // Here `main.qv` exists but is a folder, so it can be neither created nor used as the script.
    fs::create_directories(folder_main / "main.qv");
    auto refused = write_default_app_json(folder_main);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display_text(),
              "Configuration error: app.main is not a file: " + (folder_main / "main.qv").string());
    // The refusal must not leave a half-made project, so no app.json may be present afterwards.
    EXPECT_FALSE(fs::exists(folder_main / "app.json"));

    // The project folder itself has to exist already; a missing one gives an I/O error.
    auto nowhere = write_default_app_json(dir / "missing");
    ASSERT_FALSE(nowhere.ok());
    EXPECT_EQ(nowhere.error().kind(), DesktopErrorKind::Io);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qv
