// Application information and launching: the fixed answers, the running
// application's values, quitting, describing a package and starting one in
// a new engine process that nobody is left to wait for.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "app/commands/dispatcher.h"
#include "app/commands/info_commands.h"
#include "app/commands/page_events.h"
#include "qvr_fixture.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Registration asks for an event sink; these tests look at answers alone, so events are dropped.
class NoEvents : public PageEventSink {
public:
    void send(std::string_view, std::string_view, std::string_view) override {}
};

// The defaults stand for a command that has not answered, so a missing answer fails the checks on
// `ok` and `text`.
struct Answer {
    bool answered = false;
    bool ok = false;
    std::string text;
};

// A file that cannot be opened gives an empty string.
std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The configuration of the test packages, naming `icon` when given.
std::string sample_app_json(const std::optional<std::string>& icon) {
    return R"({"app": {"id": "dev.qv.sample", "name": "Sample", "title": "Sample App", "version": "2.0.1",
               "mode": "static", "entry": "index.html")" +
           (icon ? ", \"icon\": \"" + *icon + "\"" : std::string()) + "}}";
}

class InfoCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-info-commands-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        package_path_ = root_ + "/sample.qvr";
        // The link is made before its target exists, which a symbolic link allows; it leads
        // nowhere until a test writes the package.
        fs::create_symlink(package_path_, root_ + "/link.qvr");

        InfoContext context;
        context.app_version = [] { return Result<std::string>(std::string("3.4.5")); };
        context.app_args = [] { return Result<std::vector<std::string>>(std::vector<std::string>{"--x", "a b", ""}); };
        // Counts the request and returns true, as the count is then above 0.
        context.request_quit = [this] { return ++quit_requests_ > 0; };
        // Quitting has to be settled by `request_quit`, so reaching this callback fails the test.
        context.quit_at_once = [] { FAIL() << "the event loop was asked"; };
        // Reads `engine_` when a command asks, so a test can set it after the commands are
        // registered.
        context.engine_path = [this] { return engine_; };
        register_info_commands(dispatcher_, state_, events_, std::move(context));
    }
    void TearDown() override { fs::remove_all(root_); }

    // The responder writes into a local through a reference, so this works for commands that
    // answer before `invoke` returns.
    Answer call(std::string_view name, const boost::json::value& args = boost::json::object{}) {
        Answer answer;
        CommandResponder responder([&](bool ok, std::string text) { answer = {true, ok, std::move(text)}; });
        EXPECT_TRUE(dispatcher_.invoke(name, args, "main", responder));
        return answer;
    }

    // An engine that writes its process id and arguments to `log`, then ends.
    fs::path recording_engine(const fs::path& log) {
        const fs::path engine = root_ + "/engine.sh";
        // The text goes to a ".part" file that is then renamed, so once `log` exists it is
        // complete. `$$` is the shell's own process id, and the brackets keep empty arguments and
        // those with spaces apart.
        std::ofstream(engine) << "#!/bin/sh\n{ echo $$; for a in \"$@\"; do echo \"[$a]\"; done; } > '" +
                                     log.string() + ".part'\nmv '" + log.string() + ".part' '" + log.string() + "'\n";
        // A new file has no execute permission, and the script could not be started without it.
        fs::permissions(engine, fs::perms::owner_all);
        return engine;
    }

    // Writes the package at `package_path_`; gives the bytes of its entries.
    std::uint64_t write_package(const std::optional<std::string>& icon, const std::vector<test::ZipEntrySpec>& more) {
        std::vector<test::ZipEntrySpec> entries = {{"qvr.json", test::qvr_manifest_json("qvr", "1", "1.1.3", "1.1.0")},
                                                   {"app.json", sample_app_json(icon)}};
        entries.insert(entries.end(), more.begin(), more.end());
        test::write_zip(entries, package_path_);
        std::uint64_t bytes = 0;
        // Sums the sizes before compression, the descriptor and app.json included, to compare with
        // `uncompressed_bytes`.
        for (const auto& entry : entries) bytes += entry.data.size();
        return bytes;
    }

    std::string root_;
    std::string package_path_;
    // Empty unless a test sets it; app_run then fails at finding the engine.
    std::optional<fs::path> engine_;
    int quit_requests_ = 0;
    // Members are destroyed in reverse order, so the dispatcher goes before the sink and the state
    // that its commands were registered with.
    NoEvents events_;
    ApiState state_;
    CommandDispatcher dispatcher_;
};

TEST_F(InfoCommandsTest, AnswersTheEngineAndTheRunningApplication) {
    struct Case {
        std::string_view command;
        std::string_view answer;
    };
    // Answers are JSON text: strings keep their quotes, the empty argument stays in the list, and
    // quitting gives null.
    const Case cases[] = {{"app_engine_version", "\"1.1.3\""},
                          {"app_platform", "\"linux\""},
                          {"app_version", "\"3.4.5\""},
                          {"app_args", "[\"--x\",\"a b\",\"\"]"},
                          {"app_quit", "null"}};
    for (const Case& c : cases) {
        const Answer a = call(c.command);
        EXPECT_TRUE(a.ok) << c.command << ": " << a.text;
        EXPECT_EQ(a.text, c.answer) << c.command;
    }
    // One app_quit call makes exactly one request.
    EXPECT_EQ(quit_requests_, 1);
}

TEST_F(InfoCommandsTest, DescribesAPackageWithItsIconAsAnIconDataUrl) {
    struct Case {
        std::optional<std::string> icon;
        std::vector<test::ZipEntrySpec> resources;
        std::string icon_json;
        std::string data_url_json;
    };
    // Three outcomes: an icon that is in the package gives a data URL, one that is named but
    // absent keeps its name with a null URL, and no icon gives null for both.
    const Case cases[] = {
        // PNG bytes still read as image/x-icon.
        {"assets/logo.ico", {{"assets/logo.ico", "\x89PNG!"}, {"index.html", "<p>"}}, "\"assets/logo.ico\"",
         "\"data:image/x-icon;base64,iVBORyE=\""},
        {"gone.ico", {{"index.html", "<p>"}}, "\"gone.ico\"", "null"},
        {std::nullopt, {{"index.html", "<p>"}}, "null", "null"},
    };
    for (const Case& c : cases) {
        const std::uint64_t uncompressed = write_package(c.icon, c.resources);
        // Asked through the link, while the expected answer has the path of the package itself:
        // links are resolved.
        const Answer a = call("app_info", {{"path", root_ + "/link.qvr"}});
        ASSERT_TRUE(a.ok) << a.text;
        // The descriptor is not a resource; app.json is.
        const std::string expected =
            "{\"path\":\"" + package_path_ + "\",\"id\":\"dev.qv.sample\",\"name\":\"Sample\",\"title\":\"Sample App\"," +
            "\"version\":\"2.0.1\",\"description\":null,\"mode\":\"static\",\"entry\":\"index.html\",\"icon\":" +
            c.icon_json + ",\"icon_data_url\":" + c.data_url_json +
            ",\"format_version\":1,\"qv_version\":\"1.1.3\",\"qv_min_version\":\"1.1.0\",\"file_count\":" +
            std::to_string(c.resources.size() + 1) + ",\"package_bytes\":" +
            std::to_string(fs::file_size(package_path_)) + ",\"uncompressed_bytes\":" + std::to_string(uncompressed) +
            "}";
        // Compares the whole text, so the order of the keys is checked as well as their values.
        EXPECT_EQ(a.text, expected);
    }
}

TEST_F(InfoCommandsTest, RefusesBadLaunchesBeforeOpeningAnything) {
    // One entry over the limit of 256, and below one byte over the limit of 32768.
    const boost::json::array many(257, boost::json::value("a"));
    const boost::json::array long_arg{boost::json::value(std::string(32769, 'x'))};
    struct Case {
        std::string_view command;
        boost::json::object args;
        std::string message;
    };
    // The first two cases also have an empty path, so their messages show that arguments are
    // checked before the path. No package exists yet, so the last case shows that a wrong argument
    // type is refused before the file is looked for.
    const Case cases[] = {
        {"app_run", {{"path", ""}, {"args", many}}, "QVR launch arguments cannot exceed 256 entries"},
        {"app_run", {{"path", ""}, {"args", long_arg}}, "Each QVR launch argument cannot exceed 32768 bytes"},
        {"app_run", {{"path", " \t"}, {"args", boost::json::array{}}}, "QVR path cannot be empty"},
        {"app_info", {{"path", "  "}}, "QVR path cannot be empty"},
        {"app_info", {{"path", root_ + "/none.qvr"}}, "Read QVR path failed: No such file or directory (os error 2)"},
        {"app_run", {{"path", root_ + "/none.qvr"}, {"args", boost::json::array{}}},
         "Read QVR path failed: No such file or directory (os error 2)"},
        {"app_run", {{"path", package_path_}, {"args", boost::json::array{1}}},
         "invalid args `args` for command `app_run`: invalid type: integer `1`, expected a string"},
    };
    for (const Case& c : cases) {
        const Answer a = call(c.command, c.args);
        EXPECT_FALSE(a.ok) << c.message;
        EXPECT_EQ(a.text, c.message);
    }

    // A readable package with a descriptor but no app.json: both commands open it and refuse it
    // with the same text.
    test::write_zip({{"qvr.json", test::qvr_manifest_json()}}, package_path_);
    for (const std::string_view command : {"app_info", "app_run"}) {
        const Answer refused = call(command, {{"path", package_path_}, {"args", boost::json::array{}}});
        EXPECT_EQ(refused.text, "Bundle error: QVR is missing app.json and cannot start the desktop application");
    }
    // The package is now good and `engine_` is still empty, so the launch gets as far as looking
    // for the engine.
    write_package(std::nullopt, {});
    const Answer no_engine = call("app_run", {{"path", package_path_}, {"args", boost::json::array{}}});
    // Compares the start of the text, as the reason after it is left open.
    EXPECT_EQ(no_engine.text.rfind("Read qv_app path failed: ", 0), 0u) << no_engine.text;
}

TEST_F(InfoCommandsTest, RunStartsTheEngineOnThePackageAndLeavesNoZombie) {
    const fs::path log = root_ + "/launched";
    engine_ = recording_engine(log);
    write_package(std::nullopt, {});
    // A "--" from the caller, an argument with a space and an empty one are those most easily lost
    // or split on the way.
    boost::json::array args{boost::json::value("--"), boost::json::value("two words"), boost::json::value("")};
    for (int i = 0; i < 253; ++i) args.emplace_back("n");  // 256 in all pass
    const Answer a = call("app_run", {{"path", root_ + "/link.qvr"}, {"args", args}});
    ASSERT_TRUE(a.ok) << a.text;
    const boost::json::value result = boost::json::parse(a.text);
    const auto pid = result.at("pid").as_int64();
    EXPECT_EQ(a.text, "{\"pid\":" + std::to_string(pid) + ",\"path\":\"" + package_path_ +
                          "\",\"id\":\"dev.qv.sample\"}");

    // The answer comes without waiting for the engine's work, so the log is polled for up to 5
    // seconds.
    for (int i = 0; i < 500 && !fs::exists(log); ++i) std::this_thread::sleep_for(10ms);
    // The first line shows that the answered pid is the engine's own. Of the two "--", the first
    // is put in by the launch and the second is the caller's, passed on unchanged.
    std::string expected = std::to_string(pid) + "\n[--qv-runtime-run-qvr-v1]\n[" + package_path_ +
                           "]\n[--]\n[--]\n[two words]\n[]\n";
    for (int i = 0; i < 253; ++i) expected += "[n]\n";
    EXPECT_EQ(read_all(log), expected);

    // Ended and reaped: its /proc entry goes, rather than staying a zombie.
    const fs::path proc = "/proc/" + std::to_string(pid);
    // A process that has ended keeps its /proc entry until it is waited for, so the entry going
    // away shows that it was reaped.
    for (int i = 0; i < 500 && fs::exists(proc); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(proc)) << read_all(proc / "status");
}

}  // namespace
}  // namespace qv
