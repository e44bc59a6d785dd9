// Creating a project from the setup page: the checks of the settings, the
// files of each run mode and the exact app.json, what a failure leaves, and
// the restart that starts a new engine on the folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "app/commands/dispatcher.h"
#include "app/commands/project_commands.h"
#include "app/setup/setup_app.h"
#include "bundle/app_json.h"
#include "temp_project.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the raw bytes, so exact comparisons also see line endings. A file that cannot be opened
// gives an empty string instead of an exception, and the caller's comparison then fails.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The entry field of the page, disabled but sent in static and server mode.
std::string entry_default(std::string_view mode) {
    // The match is exact: any other text, including " server " with its blanks, gets index.html. A
    // test that sends such a mode has to set the entry itself.
    return mode == "server" ? "http://127.0.0.1:18280" : mode == "remote" ? "https://example.com/" : "index.html";
}

// The settings as the setup page sends them, with its defaults.
boost::json::object page_input(std::string_view mode = "static") {
    // These settings are accepted as they stand. Tests change one key at a time, so a refusal can
    // be traced to that key. The mode is passed on unchecked.
    return boost::json::object{{"appName", "Notes"},   {"title", "My Notes"},    {"version", "1.0.0"},
                               {"mode", mode},         {"entry", entry_default(mode)},  {"width", 900},
                               {"height", 700},        {"resizable", true},      {"fullscreen", false},
                               {"hideTitlebar", false}, {"transparent", false},   {"alwaysOnTop", false},
                               {"watch", true},        {"devtools", true},       {"console", false}};
}

std::string message_of(const boost::json::value& answer) { return std::string(answer.at("message").as_string()); }

// What the interpreter prints for a script.
std::string qv_output(const fs::path& script) {
    // The single quotes keep paths with spaces together in the shell. Only standard output is
    // captured, the exit status is not looked at, and a pipe that cannot be opened gives an empty
    // string.
    std::string out;
    if (FILE* pipe = ::popen(("'" + std::string(QV_BINARY) + "' '" + script.string() + "'").c_str(), "r")) {
        char buffer[4096];
        // fread does not end the buffer with a zero byte, so the count it returns decides how much
        // is appended. A count of 0 ends the loop.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// The two halves of a command's reply. With ok true the text of project_create is JSON; with ok
// false the text is a plain error message.
struct Answer {
    bool ok = false;
    std::string text;
};

// Each test gets a new fixture object, and so its own folder, state and dispatcher. Nothing is
// registered by SetUp: a test calls register_with first, with the hooks it needs.
class ProjectCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Puts the state on the built-in setup page with the temporary folder as project root.
        // OnlyTheSetupPageCreatesProjects shows that creation is refused once the source is
        // something else.
        auto runtime = lock_app_state(state_);
        (*runtime)->source = setup_app_source();
        (*runtime)->project_root = dir_.root();
        (*runtime)->launch_kind = LaunchKind::BuiltInPage;
    }

    void register_with(ProjectRestartHooks hooks) { register_project_commands(dispatcher_, state_, std::move(hooks)); }

    // The responder writes to locals of this function, so the reply has to arrive before invoke
    // returns; the check of answered covers that. A command that ends without replying, as a
    // successful restart does, cannot go through here.
    Answer call(std::string_view name, const boost::json::value& args) {
        Answer answer;
        bool answered = false;
        CommandResponder responder([&](bool ok, std::string text) {
            answered = true;
            answer = {ok, std::move(text)};
        });
        EXPECT_TRUE(dispatcher_.invoke(name, args, "main", responder));
        EXPECT_TRUE(answered) << name;
        return answer;
    }
    // The resolved answer of project_create.
    boost::json::value create(const boost::json::object& input) {
        // A refused creation still resolves with ok true and carries "error":true in its JSON, so
        // this serves both outcomes. Only arguments that cannot be read are rejected, and tests of
        // those use call directly.
        const Answer answer = call("project_create", boost::json::object{{"input", input}});
        EXPECT_TRUE(answer.ok) << answer.text;
        return boost::json::parse(answer.text);
    }
    // Folders are listed as well as files, so an empty folder left behind would show up. Sorting
    // is needed because directory iteration has no defined order.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(dir_.root()))
            found.push_back(fs::relative(entry.path(), dir_.root()).generic_string());
        std::sort(found.begin(), found.end());
        return found;
    }

    test::TempProject dir_;
    AppState state_;
    CommandDispatcher dispatcher_;
};

TEST_F(ProjectCommandsTest, AStaticProjectGetsItsFilesAndTheExactAppJson) {
    register_with({});
    const boost::json::value answer = create(page_input());
    // Comparing the serialized text also fixes the order of the keys and of the files.
    EXPECT_EQ(boost::json::serialize(answer),
              R"({"error":false,"message":"Created successfully","data":{"files":["app.json","main.qv","index.html"]}})");
    // The whole text counts: two-space indentation, key order and no line break after the last
    // brace. The id is built from the name, "Notes" giving "dev.qv.notes", and the delay of 500 is
    // written although the page sends none.
    EXPECT_EQ(read_all(dir_.root() / "app.json"), R"({
  "app": {
    "id": "dev.qv.notes",
    "name": "Notes",
    "title": "My Notes",
    "version": "1.0.0",
    "description": null,
    "copyright": null,
    "mode": "static",
    "entry": "index.html",
    "icon": null,
    "storage": "app",
    "file_associations": [],
    "main": "main.qv"
  },
  "window": {
    "width": 900,
    "height": 700,
    "resizable": true,
    "fullscreen": false,
    "hide_titlebar": false,
    "transparent": false,
    "always_on_top": false
  },
  "dev": {
    "watch": true,
    "delay": 500,
    "devtools": true,
    "console": false
  },
  "resources": [
    "app.json",
    "index.html",
    "main.qv"
  ],
  "exclude": []
})");
    const std::string main = read_all(dir_.root() / "main.qv");
    EXPECT_NE(main.find("Frontend bridge test function."), std::string::npos);
    EXPECT_NE(main.find("fn hello(data)"), std::string::npos);
    // The page's call answers as the starter says.
    std::ofstream(dir_.base() / "call.qv") << "include \"project/main.qv\"\nprintln(hello({name: \"QV App\"}))\n";
    // The temporary stream closed at the end of its statement, so the script is complete on disk
    // before the interpreter starts. It lies beside the project folder, which makes its include
    // path "project/main.qv".
    EXPECT_EQ(qv_output(dir_.base() / "call.qv"),
              "{\"error\":false,\"message\":\"message received\",\"data\":{\"name\":\"QV App\"}}\n");
    const std::string page = read_all(dir_.root() / "index.html");
    // The starter page keeps its own title; the "My Notes" from the settings goes into app.json
    // only.
    EXPECT_NE(page.find("<title>QV Desktop App</title>"), std::string::npos);
    EXPECT_NE(page.find("Call hello"), std::string::npos);
    // The engine reads what it wrote.
    auto config = read_app_json_file(dir_.root() / "app.json");
    // This has to be an ASSERT, since the next lines dereference config.
    ASSERT_TRUE(config.ok()) << config.error().display_text();
    EXPECT_EQ(config->app.entry, "index.html");
    EXPECT_EQ(config->window.width, 900u);
    EXPECT_FALSE(config->dev.console);

    // Once the folder is a project, every further call stops at app.json.
    const boost::json::value again = create(page_input());
    // main.qv and index.html exist by now too, yet the message names app.json, so that check comes
    // before the one for other target files.
    EXPECT_EQ(message_of(again), "Configuration error: app.json already exists in the current directory: " +
                                       (dir_.root() / "app.json").string());
}

TEST_F(ProjectCommandsTest, ServerAndRemoteModesWriteTheirFilesAndEntries) {
    register_with({});
    struct Case {
        std::string mode;
        std::string entry;
        std::string written_entry;
        std::vector<std::string> files;
        std::vector<std::string> resources;
    };
    const Case cases[] = {
        {" server ", "", "http://127.0.0.1:18280", {"app.json", "main.qv", "server.qv", "www/main.qv"},
         {"app.json", "server.qv", "main.qv", "www/**"}},
        {"remote", "  https://notes.example.org/app  ", "https://notes.example.org/app", {"app.json", "main.qv"},
         {"app.json", "main.qv"}},
        {"remote", "", "https://example.com/", {"app.json", "main.qv"}, {"app.json", "main.qv"}},
        {"static", "https://ignored.example/", "index.html", {"app.json", "main.qv", "index.html"},
         {"app.json", "index.html", "main.qv"}},
    };
    for (const Case& c : cases) {
        // The folder is emptied for each case, because the app.json of the previous one would stop
        // the next creation.
        for (const auto& entry : fs::directory_iterator(dir_.root())) fs::remove_all(entry.path());
        boost::json::object input = page_input(c.mode);
        input["entry"] = c.entry;
        const boost::json::value answer = create(input);
        // A refusal carries null as data, so the test must stop here before it reads the file
        // list.
        ASSERT_EQ(answer.at("error"), false) << c.mode << ": " << answer;
        std::vector<std::string> files;
        for (const auto& file : answer.at("data").at("files").as_array()) files.emplace_back(file.as_string());
        EXPECT_EQ(files, c.files) << c.mode;
        const boost::json::value config = boost::json::parse(read_all(dir_.root() / "app.json"));
        EXPECT_EQ(config.at("app").at("entry"), c.written_entry.c_str()) << c.mode;
        EXPECT_EQ(config.at("app").at("mode"), boost::json::string(c.mode == " server " ? "server" : c.mode));
        std::vector<std::string> resources;
        for (const auto& item : config.at("resources").as_array()) resources.emplace_back(item.as_string());
        EXPECT_EQ(resources, c.resources) << c.mode;
    }
    // The last server project's files: the service and its page.
    for (const auto& entry : fs::directory_iterator(dir_.root())) fs::remove_all(entry.path());
    // The last case of the loop was static, so a server project is created afresh for the checks
    // below.
    create(page_input("server"));
    const std::string service = read_all(dir_.root() / "server.qv");
    EXPECT_NE(service.find("bind: '127.0.0.1:18280'"), std::string::npos);
    EXPECT_NE(service.find("root: 'www/'"), std::string::npos);
    const std::string page = qv_output(dir_.root() / "www/main.qv");
    // The page is run directly by the interpreter, without the service. Starting with the doctype
    // means that nothing is printed ahead of it; the substr only shortens the failure message.
    EXPECT_TRUE(page.starts_with("<!doctype html>")) << page.substr(0, 40);
    EXPECT_NE(page.find("<h1>QV Server App</h1>"), std::string::npos);
    EXPECT_NE(page.find("name: \"QV Server App\""), std::string::npos);
}

TEST_F(ProjectCommandsTest, RefusedSettingsWriteNothing) {
    register_with({});
    struct Case {
        std::string key;
        boost::json::value value;
        std::string message;
    };
    // One letter before a colon counts as a path, so "a:notes" gets the path message, while
    // "notes:work" gets the one about invalid characters. The bytes c2 9f are the UTF-8 form of
    // the control character U+009F; the literal is split because the following 1 would otherwise
    // join the hex escape.
    const Case cases[] = {
        {"mode", "SERVER", "Run mode must be static, server, or remote; received: SERVER"},
        {"appName", "   ", "Application name cannot be empty"},
        {"appName", "notes/work", "Application name must be a file name and cannot contain a path: notes/work"},
        {"appName", "a:notes", "Application name must be a file name and cannot contain a path: a:notes"},
        {"appName", "..", "Application name must be a file name and cannot contain a path: .."},
        {"appName", "notes:work", "Application name contains characters that are invalid in Windows file names: notes:work"},
        {"appName", "no\ttab", "Application name contains characters that are invalid in Windows file names: no\ttab"},
        {"appName", "c\xc2\x9f" "1", "Application name contains characters that are invalid in Windows file names: c\xc2\x9f" "1"},
        {"title", " ", "Window title cannot be empty"},
        {"version", "", "Application version cannot be empty"},
        {"width", 0, "Window width and height must be greater than 0"},
        {"transparent", true, "Transparent windows must hide the system title bar"},
    };
    for (const Case& c : cases) {
        boost::json::object input = page_input();
        input[c.key] = c.value;
        const boost::json::value answer = create(input);
        EXPECT_EQ(boost::json::serialize(answer),
                  boost::json::serialize(boost::json::object{
                      {"error", true}, {"message", "Configuration error: " + c.message}, {"data", nullptr}}))
            << c.key;
    }
    boost::json::object remote = page_input("remote");
    remote["entry"] = "ftp://files.example/";
    EXPECT_EQ(message_of(create(remote)), "Configuration error: remote mode entry must begin with http:// or https://");
    remote["entry"] = "https://";
    EXPECT_EQ(message_of(create(remote)), "Configuration error: Invalid remote entry URL: empty host");
    // Nothing is removed between the cases, so one look at the end covers them all.
    EXPECT_TRUE(names().empty());
}

TEST_F(ProjectCommandsTest, AnExistingFileStopsTheCreationBeforeAnyWrite) {
    register_with({});
    dir_.add("main.qv");
    const boost::json::value answer = create(page_input());
    EXPECT_EQ(message_of(answer),
              "Configuration error: Target file already exists; creation stopped to avoid overwriting it: " +
                  (dir_.root() / "main.qv").string());
    // app.json is listed ahead of main.qv in a created project, so its absence here shows that the
    // targets are checked before the first write.
    EXPECT_EQ(names(), std::vector<std::string>{"main.qv"});
}

TEST_F(ProjectCommandsTest, AFailedWriteTakesBackWhatTheCallWrote) {
    register_with({});
    dir_.add("www");  // a file where the server page's folder goes
    const boost::json::value answer = create(page_input("server"));
    EXPECT_EQ(message_of(answer), "I/O error: Not a directory (os error 20)");
    // No target file exists yet, so the creation gets past that check and fails on the folder for
    // www/main.qv. The files written before are gone again, while the www that was there first
    // stays.
    EXPECT_EQ(names(), std::vector<std::string>{"www"});
}

TEST_F(ProjectCommandsTest, ConcurrentCreationsAreOneAfterTheOther) {
    register_with({});
    std::string answers[2];
    // Each thread writes only its own slot, and both are read after the joins. The ten values end
    // with width and height; the remaining fields take their defaults.
    std::thread first([&] { answers[0] = project_create(state_, {"Notes", "T", "1", "static", "", true, true, true, 1, 1}); });
    std::thread second([&] { answers[1] = project_create(state_, {"Notes", "T", "1", "static", "", true, true, true, 1, 1}); });
    first.join();
    second.join();
    // Either thread may win. Both answers begin with "error":, and "false" sorts before "true", so
    // the success ends up in slot 0.
    std::sort(std::begin(answers), std::end(answers));
    EXPECT_EQ(boost::json::parse(answers[0]).at("error"), false) << answers[0];
    EXPECT_EQ(message_of(boost::json::parse(answers[1])),
              "Configuration error: app.json already exists in the current directory: " +
                  (dir_.root() / "app.json").string());
}

TEST_F(ProjectCommandsTest, OnlyTheSetupPageCreatesProjects) {
    register_with({});
    {
        // The inner block ends the hold on the state before the command runs. Only the source
        // changes; the project root stays valid, so the refusal comes from the source alone.
        auto runtime = lock_app_state(state_);
        (*runtime)->source = DirectorySource{dir_.root()};
    }
    EXPECT_EQ(message_of(create(page_input())), "The project creation command is only available on the setup page");
    EXPECT_TRUE(names().empty());
}

TEST_F(ProjectCommandsTest, InputThatCannotBeReadRejectsTheCall) {
    register_with({});
    boost::json::object missing = page_input();
    missing.erase("title");
    boost::json::object negative = page_input();
    negative["height"] = -1;
    boost::json::object wrong = page_input();
    wrong["watch"] = "yes";
    // These inputs fail while being read, so the call is rejected. A height of -1 does not fit an
    // unsigned field and ends here, whereas a width of 0 can be read and is refused later as a
    // setting.
    const std::pair<boost::json::value, std::string> cases[] = {
        {missing, "missing field `title`"},
        {negative, "invalid value: integer `-1`, expected u32"},
        {wrong, "invalid type: string \"yes\", expected a boolean"},
        {boost::json::array{"Notes"}, "invalid length 1, expected struct CreateProjectInput with 15 elements"},
    };
    for (const auto& [input, cause] : cases) {
        const Answer answer = call("project_create", boost::json::object{{"input", input}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, "invalid args `input` for command `project_create`: " + cause);
    }
    // The 15 values in declaration order are read as well.
    const boost::json::array in_order{"Notes", "My Notes", "1.0.0", "static", "", true, false, false,
                                      640,     480,        true,    false,    false, false, false};
    const Answer answer = call("project_create", boost::json::object{{"input", in_order}});
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(boost::json::parse(answer.text).at("error"), false) << answer.text;
    EXPECT_EQ(boost::json::parse(read_all(dir_.root() / "app.json")).at("window").at("height"), 480);
}

TEST_F(ProjectCommandsTest, RestartStartsTheEngineOnTheFolderAfterTheCleanUp) {
    const fs::path marker = dir_.base() / "cleaned", log = dir_.base() / "engine.log";
    const fs::path engine = dir_.base() / "engine.sh";
    std::ofstream(engine) << "#!/bin/sh\n{ [ -e '" << marker.string() << "' ] && echo cleaned; pwd; "
                          << "for a in \"$@\"; do echo \"[$a]\"; done; } > '" << log.string() << ".part'\n"
                          << "mv '" << log.string() << ".part' '" << log.string() << "'\n";
    // A file made by ofstream is not executable, and the script could not be started without this.
    fs::permissions(engine, fs::perms::owner_all);
    int exits = 0;
    ProjectRestartHooks hooks;
    hooks.exit_cleanup = [&] { std::ofstream(marker) << "x"; };
    // Counting instead of exiting keeps the test process alive, so project_restart returns and can
    // be checked.
    hooks.exit_now = [&] { ++exits; };
    hooks.engine_path = [&] { return std::optional<fs::path>(engine); };
    register_with(std::move(hooks));

    // The working folder belongs to the whole process, so it is put back right after the call,
    // before later tests can depend on it.
    const fs::path saved = fs::current_path();
    fs::current_path(dir_.root());
    bool answered = false;
    CommandResponder responder([&](bool, std::string) { answered = true; });
    EXPECT_TRUE(dispatcher_.invoke("project_restart", boost::json::object{}, "main", responder));
    fs::current_path(saved);
    EXPECT_FALSE(answered);  // the process would have ended
    EXPECT_EQ(exits, 1);
    // Waits at most 200 times 25 ms, 5 seconds. If the log never appears, read_all returns an
    // empty string and the comparison below fails.
    for (int i = 0; i < 200 && !fs::exists(log); ++i) std::this_thread::sleep_for(25ms);
    const std::string folder = fs::canonical(dir_.root()).string();
    // "cleaned" shows that the clean-up was finished when the new engine looked for the marker.
    // The engine runs in the project folder and gets two arguments, run and that folder.
    EXPECT_EQ(read_all(log), "cleaned\n" + folder + "\n[run]\n[" + folder + "]\n");
}

TEST_F(ProjectCommandsTest, ARestartThatCannotStartKeepsThisEngine) {
    bool cleaned = false;
    int exits = 0;
    ProjectRestartHooks hooks;
    hooks.exit_cleanup = [&] { cleaned = true; };
    hooks.exit_now = [&] { ++exits; };
    hooks.engine_path = [&] { return std::optional<fs::path>(dir_.base() / "missing-engine"); };
    register_with(std::move(hooks));
    const Answer answer = call("project_restart", boost::json::object{});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "I/O error: No such file or directory (os error 2)");
    // The failed start has to be noticed before the clean-up, because this engine goes on running
    // and still needs what the clean-up would take away.
    EXPECT_FALSE(cleaned);
    EXPECT_EQ(exits, 0);
}

}  // namespace
}  // namespace qv
