// The command line, banner, usage table and prompt of `qv` and `qv_app`, run
// as child processes of the built programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include <sys/stat.h>
#include <vector>

#include "entry_child_process.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Starts the built programs as child processes and compares their complete output and exit status
// with expected text. Each test gets a temporary folder, writes the scripts it needs there, and
// runs the child through `qv` or `prompt`, with ChildOptions setting the input, environment,
// terminal and output target. The usage and banner texts are kept in a plain and a styled form, so
// a change to the help box or the version has to be made in both. Mistakes in a command are
// expected on standard output, while output that could not be written is reported on standard
// error.
const std::string kUsage =
    "  ┌─────────────────────────────────────────────────┐\n"
    "  │ Command Help.                                   │\n"
    "  ├─────────────────────────────────────────────────┤\n"
    "  │  -c <file>      Run script                      │\n"
    "  │  -v             Show version                    │\n"
    "  │  -h             Show help                       │\n"
    "  │  ext <cmd>      Extension tools                 │\n"
    "  │  install <name> Install official extension      │\n"
    "  │  -e             Exit                            │\n"
    "  └─────────────────────────────────────────────────┘\n"
    "\n";

// Built from kUsage, which must therefore stay defined above it: constants in one file are
// initialised in the order they stand.
const std::string kBanner =
    "\n"
    "    /\\_/\\`\n"
    "   ( •.• )\n"
    "    / >QV Language v1.1.3\n" +
    kUsage;

// The escape sequences of the styled output.
const std::string kAccent = "\x1b[38;2;107;155;110m";
const std::string kMuted = "\x1b[38;2;81;94;110m";
const std::string kRed = "\x1b[31m";
const std::string kBold = "\x1b[1m";
const std::string kDim = "\x1b[2m";
const std::string kReset = "\x1b[0m";

// The same box as kUsage with its colours. The two must agree character for character once the
// escape sequences are taken out.
std::string styled_usage() {
    auto muted_line = [](const std::string& s) { return "  " + kMuted + s + kReset + "\n"; };
    auto row = [&](const std::string& option, const std::string& padding, const std::string& description) {
        return "  " + kMuted + "│" + kReset + "  " + kAccent + kBold + option + kReset + padding + kMuted +
               description + kReset + kMuted + "│" + kReset + "\n";
    };
    return muted_line("┌─────────────────────────────────────────────────┐") +
           muted_line("│ Command Help.                                   │") +
           muted_line("├─────────────────────────────────────────────────┤") +
           row("-c <file>", "      ", "Run script                      ") +
           row("-v", "             ", "Show version                    ") +
           row("-h", "             ", "Show help                       ") +
           row("ext <cmd>", "      ", "Extension tools                 ") +
           row("install <name>", " ", "Install official extension      ") +
           row("-e", "             ", "Exit                            ") +
           muted_line("└─────────────────────────────────────────────────┘") + "\n";
}

class ProgramEntry : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir(); }
    void TearDown() override { fs::remove_all(dir_); }

    // Without a folder of its own the child runs in the test's folder, so scripts can be named by
    // relative paths.
    ChildOutput qv(const std::vector<std::string>& args, ChildOptions options = {}) {
        if (options.cwd.empty()) options.cwd = dir_;
        return run_child(qv_binary(), args, options);
    }
    // Reaches the prompt only while the folder has no main.qv, since a run without arguments
    // prefers that file.
    ChildOutput prompt(const std::string& input) {
        ChildOptions options;
        options.input = input;
        return qv({}, options);
    }

    fs::path dir_;
};

TEST_F(ProgramEntry, VersionAndExit) {
    // The first argument decides: whatever follows "-v" or "-e" is ignored, even another option.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-v"}, "v1.1.3\n"},
        {{"-v", "-x", "more"}, "v1.1.3\n"},
        {{"-e"}, ""},
        {{"-e", "-v"}, ""},
    };
    for (const auto& c : cases) {
        const auto run = qv(c.args);
        EXPECT_EQ(run.out, c.out) << c.args[0];
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
    }
}

TEST_F(ProgramEntry, UnknownOptionsPrintTheUsageAndFail) {
    // On the command line "-h" is answered like an unknown option, with the usage and status 1,
    // whereas the prompt takes it as a request for help. "-cfile.qv" is refused here too, though
    // the prompt accepts a path joined to "-c".
    for (const std::string arg : {"-x", "-h", "-", "--version", "-V", "-E", "-cfile.qv", "-v2"}) {
        const auto run = qv({arg, "ignored"});
        EXPECT_EQ(run.out, "Unknown command: " + arg + "\n" + kUsage) << arg;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 1) << arg;
    }
}

TEST_F(ProgramEntry, DashCWithoutAPathFails) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"-c"}, {"-c", ""}, {"-c", " \t\n "},
                                                                  {"-c", "\u3000"}, {"-c", "", "x.qv"}}) {
        const auto run = qv(args);
        EXPECT_EQ(run.out, "Missing script path: -c <file>\n") << args.size();
        EXPECT_EQ(run.status, 1);
    }
}

TEST_F(ProgramEntry, DashCTrimsItsPathAndIgnoresTheRest) {
    // Whatever the runner answers for x.qv, these spellings must answer alike.
    const auto direct = qv({"x.qv"});
    ASSERT_EQ(direct.status, 1);  // no such file
    ASSERT_FALSE(direct.out.empty());
    // A script that cannot be run is not a mistake in the command, so the usage box stays away.
    EXPECT_EQ(direct.out.find("Command Help."), std::string::npos);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-c", "x.qv"}, {"-c", "  x.qv\t"}, {"-c", "x.qv", "y.qv"}, {"x.qv", "y.qv", "-v"}}) {
        const auto run = qv(args);
        EXPECT_EQ(run.out, direct.out) << args[1];
        EXPECT_EQ(run.status, 1);
    }
}

TEST_F(ProgramEntry, ExtensionToolFailuresAreOneLine) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"ext", "no-such-tool"}, {"install", "no/such/extension\\name"}}) {
        const auto run = qv(args);
        EXPECT_EQ(run.status, 1) << args[0];
        ASSERT_FALSE(run.out.empty());
        // The first newline is also the last character, which makes the output exactly one line.
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
        EXPECT_EQ(run.out.find("Command Help."), std::string::npos);
    }
}

TEST_F(ProgramEntry, NoArgumentRunsMainQvOfTheFolder) {
    std::ofstream(dir_ / "main.qv") << "println(\"from main\")\n";
    const auto run = qv({});
    EXPECT_EQ(run.out, "from main\n");
    EXPECT_EQ(run.status, 0);
}

TEST_F(ProgramEntry, ScriptPathsReachTheRunnerAsTheRowsSay) {
    std::ofstream(dir_ / "a.qv") << "println(\"a\")\n";
    std::ofstream(dir_ / "b.qv") << "println(\"b\")\n";
    // The message quotes the path as it was looked up. In the row for " a.qv" one of the two
    // blanks belongs to the message and the other to the path.
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{"a.qv"}, "a\n", 0},
        {{"a.qv", "b.qv"}, "a\n", 0},
        {{"-c", "a.qv", "b.qv"}, "a\n", 0},
        {{"-c", " a.qv "}, "a\n", 0},
        {{" a.qv"}, "Script file not found:  a.qv\n", 1},  // a bare path is not trimmed
        {{"missing.qv"}, "Script file not found: missing.qv\n", 1},
        {{"-c", "missing.qv"}, "Script file not found: missing.qv\n", 1},
    };
    for (const auto& c : cases) {
        const auto run = qv(c.args);
        EXPECT_EQ(run.out, c.out) << c.args.back();
        EXPECT_EQ(run.status, c.status) << c.args.back();
    }
}

TEST_F(ProgramEntry, FailingScriptsEndWithStatusOneAndTheirReportInRed) {
    std::ofstream(dir_ / "bad.qv") << "println(\"before\")\nthrow 1\n";
    ChildOptions options;
    // The child has no terminal here, so styling has to be forced for the red to appear.
    options.env = {{"CLICOLOR_FORCE", "1"}};
    const auto run = qv({"bad.qv"}, options);
    EXPECT_EQ(run.status, 1);
    // The red opens ahead of the script's own output, so "before" lies inside the coloured stretch
    // along with the report, and the reset stands right before the final newline.
    EXPECT_TRUE(run.out.starts_with(kRed + "before\n")) << run.out;
    EXPECT_TRUE(run.out.ends_with(kReset + "\n")) << run.out;
    EXPECT_NE(run.out.find("Uncaught exception: 1"), std::string::npos) << run.out;
}

TEST_F(ProgramEntry, MainQvFailuresAreWrittenUnstyled) {
    std::ofstream(dir_ / "main.qv") << "throw 1\n";
    ChildOptions options;
    options.env = {{"CLICOLOR_FORCE", "1"}};
    const auto run = qv({}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("Uncaught exception: 1"), std::string::npos) << run.out;
    // Styling is forced as in the test above, yet a main.qv run without arguments writes no escape
    // sequence at all.
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    EXPECT_EQ(run.out.back(), '\n');
}

TEST_F(ProgramEntry, PromptRunsScriptsAndGoesOn) {
    std::ofstream(dir_ / "a.qv") << "println(\"a\")\n";
    std::ofstream(dir_ / "bad.qv") << "throw 1\n";
    // The failure's text is taken from a direct run, so the prompt is held to the same report
    // without its wording being repeated here.
    const auto bad = qv({"bad.qv"});
    ASSERT_EQ(bad.status, 1);
    const auto run = prompt("-c a.qv\n-cbad.qv\n-c a.qv\nexit\n");
    // After a failing script the prompt adds the usage and asks again; the later script still
    // runs, and the session ends with status 0.
    EXPECT_EQ(run.out, kBanner + "qv> a\nqv> " + bad.out + kUsage + "qv> a\nqv> bye\n");
    EXPECT_EQ(run.status, 0);
}

TEST_F(ProgramEntry, PromptSharesItsInputWithTheScriptsItRuns) {
    std::ofstream(dir_ / "p.qv") << "pause(\"p> \")\nprintln(\"after\")\n";
    // The second line must go to `pause`. If the prompt kept read-ahead input to itself, the
    // script would miss the line and the prompt would try it as a command.
    const auto run = prompt("-c p.qv\nread by the script\n-v\nexit\n");
    EXPECT_EQ(run.out, kBanner + "qv> p> after\nqv> v1.1.3\nqv> bye\n");
}

TEST_F(ProgramEntry, PauseReadsOneLineEvenWithNulBytesInIt) {
    std::ofstream(dir_ / "p.qv") << "pause(\"p> \")\nprintln(\"after\")\n";
    const char input[] = "-c p.qv\nread\0by the script\n-v\nexit\n";
    // The length is passed because the text holds a NUL; only the terminator that ends the array
    // is cut off.
    const auto run = prompt(std::string(input, sizeof input - 1));
    EXPECT_EQ(run.out, kBanner + "qv> p> after\nqv> v1.1.3\nqv> bye\n");
}

TEST_F(ProgramEntry, NoArgumentWithAFolderNamedMainQvCallsTheRunner) {
    // A folder of that name is enough to choose the runner over the prompt; the runner then fails
    // on it.
    fs::create_directory(dir_ / "main.qv");
    ChildOptions options;
    options.env = {{"CLICOLOR_FORCE", "1"}};  // the runner's error stays unstyled even so
    const auto run = qv({}, options);
    EXPECT_EQ(run.status, 1);
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), '\n');
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Command Help."), std::string::npos);
}

TEST_F(ProgramEntry, NoArgumentAndNoMainQvOpensThePrompt) {
    const auto run = qv({});
    // The end of the input closes the prompt with a bare newline, while "exit", "quit" and "-e"
    // say "bye".
    EXPECT_EQ(run.out, kBanner + "qv> \n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

TEST_F(ProgramEntry, PromptCommands) {
    const std::string next = "qv> ";
    const std::string end = "qv> \n";
    // Blank lines only bring the prompt back, and a last line without a newline still counts. The
    // words "exit" and "quit" are matched in any case, but "-E" is not "-e". Blanks are trimmed at
    // both ends and kept inside, as the echoed "hello   world" shows.
    struct Case {
        std::string input;
        std::string out;
    } cases[] = {
        {"-v\n\n   \t\nEXIT\n-v\n", "qv> v1.1.3\nqv> qv> qv> bye\n"},
        {"Quit\n", "qv> bye\n"},
        {"  exit  \r\n", "qv> bye\n"},
        {"-e\n", "qv> bye\n"},
        {"-v\r\n", "qv> v1.1.3\n" + end},
        {"-v", "qv> v1.1.3\n" + end},
        {"-h\n", next + kUsage + end},
        {"-E\n", next + "Unknown command: -E\n" + kUsage + end},
        {"-e now\n", next + "Unknown command: -e now\n" + kUsage + end},
        {"hello   world \n", next + "Unknown command: hello   world\n" + kUsage + end},
        {"-c\n", next + "Missing script path: -c <file>\n" + kUsage + end},
        {"-c  \t \n", next + "Missing script path: -c <file>\n" + kUsage + end},
        {"", end},
    };
    for (const auto& c : cases) {
        const auto run = prompt(c.input);
        EXPECT_EQ(run.out, kBanner + c.out) << c.input;
        // Unknown commands do not affect the status: a prompt that was ended normally gives 0.
        EXPECT_EQ(run.status, 0) << c.input;
    }
}

TEST_F(ProgramEntry, PromptPassesCommandsOnAsTheCommandLineDoes) {
    // Each input is paired with the argument list it must amount to. Runs of blanks separate the
    // words for "ext" and "install", so two blanks give no empty argument.
    struct Case {
        std::string input;
        std::vector<std::string> args;
    } cases[] = {
        {"-c x.qv\n", {"x.qv"}},
        {"-cx.qv\n", {"x.qv"}},
        {"-c   x.qv  \n", {"x.qv"}},
        {"ext no-such-tool  now\n", {"ext", "no-such-tool", "now"}},
        {"install  some-name\n", {"install", "some-name"}},
    };
    for (const auto& c : cases) {
        const auto direct = qv(c.args);
        // The expected text below includes the usage, which the prompt adds after a failure, so
        // each of these commands has to fail.
        ASSERT_EQ(direct.status, 1) << c.input;
        const auto run = prompt(c.input + "exit\n");
        EXPECT_EQ(run.out, kBanner + "qv> " + direct.out + kUsage + "qv> bye\n") << c.input;
        EXPECT_EQ(run.status, 0);
    }
}

TEST_F(ProgramEntry, PromptReadErrorsAreReportedAndEndThePromptWhenTheyPersist) {
    ChildOptions options;
    options.input_unreadable = true;
    const auto run = qv({}, options);
    const std::string failure = "qv> Failed to read input: Bad file descriptor\n";
    // The first failed read is reported and tried again; the second in a row is reported and ends
    // the prompt.
    EXPECT_EQ(run.out, kBanner + failure + failure);
    EXPECT_EQ(run.status, 0);
}

TEST_F(ProgramEntry, PromptEndsWhenOutputCannotBeWritten) {
    ChildOptions options;
    // Every write to /dev/full fails with "No space left on device". The prompt stops with status
    // 0, unlike the scripts and "-v" in the next test, which end with 1.
    options.output_path = "/dev/full";
    options.input = "-v\n-v\n-v\n";
    const auto run = qv({}, options);
    EXPECT_EQ(run.status, 0);
}

TEST_F(ProgramEntry, LostOutputIsReportedOnStandardErrorAndFails) {
    std::ofstream(dir_ / "println.qv") << "println(\"hi\")\n";
    std::ofstream(dir_ / "print.qv") << "print(\"hi\")\n";
    std::ofstream(dir_ / "echo.qv") << "echo(\"hi\")\n";
    // More than one stdio buffer, so writes fail before the last flush.
    std::ofstream(dir_ / "much.qv") << "for i in 0..20000 { echo(\"0123456789\") }\n";
    std::ofstream(dir_ / "bad.qv") << "println(\"hi\")\nthrow 1\n";
    std::ofstream(dir_ / "quiet.qv") << "x = 1\n";
    // For bad.qv the lost output is all that standard error tells, since its exception report goes
    // to the full device too. quiet.qv and "-e" print nothing, so they have nothing to lose and
    // succeed.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"println.qv"}, "Failed to refresh output: No space left on device\n"},
        {{"print.qv"}, "Failed to refresh output: No space left on device\n"},
        {{"echo.qv"}, "Failed to refresh output: No space left on device\n"},
        {{"much.qv"}, "Failed to refresh output: No space left on device\n"},
        {{"bad.qv"}, "Failed to refresh output: No space left on device\n"},
        {{"-v"}, "Failed to refresh output: No space left on device\n"},
        {{"quiet.qv"}, ""},
        {{"-e"}, ""},
    };
    for (const auto& c : cases) {
        ChildOptions options;
        options.output_path = "/dev/full";
        const auto run = qv(c.args, options);
        EXPECT_EQ(run.err, c.err) << c.args[0];
        EXPECT_EQ(run.status, c.err.empty() ? 0 : 1) << c.args[0];
    }
}

TEST_F(ProgramEntry, OutputThatCannotBeWrittenEndsTheScript) {
    // Each would print for ever into a full disk or a closed pipe.
    std::ofstream(dir_ / "echo_loop.qv") << "loop { echo(\"0123456789\") }\n";
    std::ofstream(dir_ / "interval.qv") << "set_interval(fn() { println(\"tick\") }, 1)\n";
    // An empty path leaves the output on a pipe that is closed after `close_after` bytes: 11 is
    // one echoed line of ten digits with its newline, 5 is "tick" with its own. The child must
    // report the broken pipe and exit with 1 instead of being killed by SIGPIPE.
    struct Case {
        std::string script, output_path;
        std::size_t close_after;
        std::string err;
    } cases[] = {
        {"echo_loop.qv", "/dev/full", 0, "Failed to refresh output: No space left on device\n"},
        {"echo_loop.qv", "", 11, "Failed to refresh output: Broken pipe\n"},
        {"interval.qv", "/dev/full", 0, "Failed to refresh output: No space left on device\n"},
        {"interval.qv", "", 5, "Failed to refresh output: Broken pipe\n"},
    };
    for (const auto& c : cases) {
        ChildOptions options;
        options.output_path = c.output_path;
        options.close_output_after = c.close_after;
        // Bounds the run, as these scripts have no end of their own.
        options.time_limit = std::chrono::seconds(20);
        const auto run = qv({c.script}, options);
        EXPECT_EQ(run.err, c.err) << c.script << " " << c.output_path;
        EXPECT_EQ(run.status, 1) << c.script << " " << c.output_path;
    }
}

// Runs `script` until it has made the file "ready" in the folder, then
// sends it `signal`.
ChildOutput run_until_ready_then_signal(const fs::path& dir, const std::string& script, int signal) {
    // Lives outside the callback so that it can be joined after the child has ended; destroying a
    // thread that is still joinable would terminate the test program.
    std::thread sender;
    ChildOptions options;
    options.cwd = dir;
    options.time_limit = std::chrono::seconds(30);
    options.on_start = [&](pid_t pid) {
        sender = std::thread([dir, pid, signal] {
            // Waits at most 2000 × 10 ms, about 20 seconds, which is below the 30-second limit on
            // the child. The signal is sent even if the file never appears.
            for (int i = 0; i < 2000 && !fs::exists(dir / "ready"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::kill(pid, signal);
        });
    };
    auto run = run_child(qv_binary(), {script}, options);
    if (sender.joinable()) sender.join();
    // A leftover file would make the next run in this folder send its signal at once, before the
    // script had printed anything.
    fs::remove(dir / "ready");
    return run;
}

TEST_F(ProgramEntry, TerminationSignalsWriteTheBufferedOutputFirst) {
    std::ofstream(dir_ / "waits.qv") << "println(\"buffered\")\necho(\"echoed\")\nfs(\"ready\").write(\"\")\n"
                                        "sleep(30000)\necho(\"not reached\")\n";
    // The status is 128 plus the signal's number: SIGINT is 2 and gives 130, SIGTERM is 15 and
    // gives 143.
    for (const auto& [signal, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        const auto run = run_until_ready_then_signal(dir_, "waits.qv", signal);
        // The order is turned round: `echo` writes at once, while the earlier `println` waits in
        // the buffer until the signal flushes it.
        EXPECT_EQ(run.out, "echoed\nbuffered\n") << signal;
        EXPECT_EQ(run.status, status) << signal;
    }
    // A signal in the middle of printing finds the buffer whole, never in
    // the middle of a change; in the event loop, with what the callback
    // printed so far.
    std::ofstream(dir_ / "prints.qv") << "for i in 0..2000 { print(\"ab\") }\nfs(\"ready\").write(\"\")\n"
                                         "loop { print(\"ab\") }\n";
    const auto printing = run_until_ready_then_signal(dir_, "prints.qv", SIGTERM);
    EXPECT_EQ(printing.status, 143);
    // The first loop prints 2000 times two bytes before "ready" exists, so at least 4000 bytes
    // must arrive. An even length shows that no "ab" was cut in half.
    EXPECT_GE(printing.out.size(), 4000u);
    EXPECT_EQ(printing.out.size() % 2, 0u);
    EXPECT_EQ(printing.out.find_first_not_of("ab"), std::string::npos);
    std::ofstream(dir_ / "ticks.qv") << "println(\"top\")\nset_timeout(fn() { print(\"in callback\"); "
                                        "fs(\"ready\").write(\"\"); sleep(30000) }, 1)\n";
    const auto ticking = run_until_ready_then_signal(dir_, "ticks.qv", SIGINT);
    EXPECT_EQ(ticking.out, "top\nin callback");
    EXPECT_EQ(ticking.status, 130);
}

TEST_F(ProgramEntry, ScriptsThatAreNotFilesAreReadOnceAndQuotedFromWhatWasRead) {
    const std::string script = "println(\"in\")\nassert(1 == 2)\n";
    // The report quotes the script's second line, which can no longer be read from a used-up
    // stream, so the source has to be kept from the first read.
    const std::string report_tail = ":2:7: VM error (command @6): Assertion failed: assert(1 == 2)\n2 | assert(1 == 2)\n          ^\n";
    ChildOptions piped;
    piped.input = script;
    for (const std::string path : {"/dev/stdin", "/dev/fd/0"}) {
        const auto run = qv({path}, piped);
        EXPECT_EQ(run.out, "in\n" + path + report_tail) << path;
        EXPECT_EQ(run.status, 1);
    }

    // A named pipe would block a second open until another writer came.
    const fs::path fifo = dir_ / "script.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a named pipe for writing blocks until a reader opens it, so the writer needs its own
    // thread beside the child.
    std::thread writer([&] { std::ofstream(fifo) << script; });
    const auto run = qv({"script.fifo"});
    writer.join();
    // The script is given by its bare name, but the report shows the full path.
    EXPECT_EQ(run.out, "in\n" + fifo.string() + report_tail);
    EXPECT_EQ(run.status, 1);
}

TEST_F(ProgramEntry, EndlessDevicesStopAtTheStreamSourceLimit) {
    // A device tells no size: it is read up to the smaller bound of what is
    // not a regular file, as a script and as an included file.
    const std::string too_large = "the file is larger than the limit of 1 GiB (64 MiB for a pipe or a device)";
    const auto run = qv({"/dev/zero"});
    EXPECT_EQ(run.out, "Failed to read `/dev/zero`: " + too_large + "\n");
    EXPECT_EQ(run.status, 1);
    std::ofstream(dir_ / "inc.qv") << "include(\"/dev/zero\")\n";
    const auto included = qv({"inc.qv"});
    // An include fails inside a running script, so the reason is only looked for within a longer
    // report.
    EXPECT_NE(included.out.find(too_large), std::string::npos) << included.out;
    EXPECT_EQ(included.status, 1);
}

TEST_F(ProgramEntry, StylingFollowsTheTerminalAndTheEnvironment) {
    const std::string styled = kRed + "Unknown command: -x" + kReset + "\n" + styled_usage();
    const std::string plain = "Unknown command: -x\n" + kUsage;
    using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // CLICOLOR_FORCE is the strongest: any value but "0", even an empty one, styles the output
    // despite NO_COLOR or a missing terminal. Otherwise a terminal is needed, and NO_COLOR (also
    // when empty), CLICOLOR=0 or TERM=dumb turns the colours off. CLICOLOR_FORCE=0 does not force
    // anything and leaves the other rules in place.
    struct Case {
        bool terminal;
        Env env;
        bool expect_styled;
    } cases[] = {
        {true, {}, true},
        {true, {{"TERM", "xterm-256color"}, {"CLICOLOR", "1"}}, true},
        {true, {{"NO_COLOR", "1"}}, false},
        {true, {{"NO_COLOR", ""}}, false},
        {true, {{"CLICOLOR", "0"}}, false},
        {true, {{"TERM", "dumb"}}, false},
        {true, {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, true},
        {true, {{"TERM", "dumb"}, {"CLICOLOR_FORCE", "0"}}, false},
        {false, {}, false},
        {false, {{"CLICOLOR_FORCE", "1"}}, true},
        {false, {{"CLICOLOR_FORCE", ""}}, true},
        {false, {{"CLICOLOR_FORCE", "0"}}, false},
    };
    for (const auto& c : cases) {
        ChildOptions options;
        options.terminal = c.terminal;
        options.env = c.env;
        const auto run = qv({"-x"}, options);
        // `c` refers into the array, so the pointer difference in the message is the number of the
        // failing row.
        EXPECT_EQ(run.out, c.expect_styled ? styled : plain)
            << "terminal " << c.terminal << ", case " << (&c - cases);
        EXPECT_EQ(run.status, 1);
    }
}

TEST_F(ProgramEntry, StyledBannerAndPrompt) {
    ChildOptions options;
    options.terminal = true;
    options.input = "-v\n-c\nquit\n";
    const auto run = qv({}, options);
    const std::string prompt = kAccent + kBold + "qv> " + kReset;
    // The answer to "-v" stays plain, while the error is red, the usage box is styled and the
    // farewell is dim. In the banner each line is coloured on its own, with the leading blanks
    // outside the colour.
    EXPECT_EQ(run.out, "\n   " + kAccent + " /\\_/\\`" + kReset + "\n   " + kAccent + "( •.• )" + kReset + "\n   " +
                           kAccent + " / >QV Language" + kReset + " " + kMuted + kBold + "v1.1.3" + kReset + "\n" +
                           styled_usage() + prompt + "v1.1.3\n" + prompt + kRed +
                           "Missing script path: -c <file>" + kReset + "\n" + styled_usage() + prompt + kDim +
                           "bye" + kReset + "\n");
    EXPECT_EQ(run.status, 0);
}

// qv_app acts as the interpreter unless its lower-cased file stem names it or a bundle is
// appended; the desktop path never prints the version.
TEST_F(ProgramEntry, QvAppChoosesDesktopModeByItsFileStem) {
    // The stem has only to contain "qv_app", in any case, so "my_qv_app" and "qv_app.v2" count. A
    // folder's name does not, as "qv_app_dir.d/tool" shows, and `qv` stays an interpreter whatever
    // it is called.
    struct Case {
        fs::path binary;
        std::string name;
        bool desktop;
    } cases[] = {
        {qv_app_binary(), "qv_app", true},
        {qv_app_binary(), "my_qv_app", true},
        {qv_app_binary(), "qv_app-2", true},
        {qv_app_binary(), "qv_app.v2", true},
        {qv_app_binary(), "other_name", false},
        {qv_app_binary(), "QV_APP", true},
        {qv_app_binary(), "qv_ap", false},
        {qv_app_binary(), "qv_app_dir.d/tool", false},
        {qv_binary(), "my_qv_app", false},
        {qv_binary(), "qv_app", false},
    };
    for (const auto& c : cases) {
        const fs::path copy = dir_ / c.name;
        // One of the names lies in a subfolder, which has to exist before the copy.
        fs::create_directories(copy.parent_path());
        fs::copy_file(c.binary, copy, fs::copy_options::overwrite_existing);
        const auto run = run_child(copy, {"-v"});
        if (c.desktop) {
            EXPECT_EQ(run.out, "") << c.name;
            // In desktop mode "-v" is not answered: the run fails with a message on standard
            // error, and its wording is left open.
            EXPECT_EQ(run.status, 1) << c.name;
            ASSERT_FALSE(run.err.empty()) << c.name;
            EXPECT_EQ(run.err.back(), '\n');
        } else {
            EXPECT_EQ(run.out, "v1.1.3\n") << c.name;
            EXPECT_EQ(run.status, 0) << c.name;
        }
        fs::remove(copy);
    }
}

TEST_F(ProgramEntry, QvAppInInterpreterModeBehavesAsQv) {
    // The stem "tool" does not contain "qv_app", so the copy takes the interpreter path.
    const fs::path copy = dir_ / "tool";
    fs::copy_file(qv_app_binary(), copy);
    ChildOptions options;
    options.cwd = dir_;
    // The empty list opens the prompt, as this folder has no main.qv, so the banner and the end of
    // the input are compared as well.
    for (const auto& args : std::vector<std::vector<std::string>>{{"-x"}, {"-c"}, {"x.qv"}, {}}) {
        const auto as_app = run_child(copy, args, options);
        const auto as_qv = run_child(qv_binary(), args, options);
        EXPECT_EQ(as_app.out, as_qv.out);
        EXPECT_EQ(as_app.status, as_qv.status);
    }
}

}  // namespace
}  // namespace qv::test
