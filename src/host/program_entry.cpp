/*
 * Takes a console run from its arguments to an exit status. With no arguments and no main.qv in
 * the current folder it hands over to the prompt; otherwise it installs the termination signals,
 * dispatches the command and turns the outcome into 0 or 1. Standard output is checked last, so a
 * run that succeeded still fails if its output was lost.
 */
#include "host/program_entry.h"

#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "extensions/registry/registry_install.h"
#include "extensions/tools/ext_command.h"
#include "platform/console.h"
#include "platform/standard_output.h"
#include "platform/termination_signals.h"
#include "host/program_entry_internal.h"
#include "lang/white_space.h"
#include "host/script_runner.h"

namespace qv {

namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;

int report(const Result<void>& result) {
    if (result) return kSuccess;
    // An empty error means the reports are already out, as after a failed event callback: nothing
    // is printed, yet the status is still 1.
    if (!result.error().empty()) write_error_line(result.error());
    return kFailure;
}

// Output that never reached standard output makes the run a failure, said
// on standard error since standard output is what failed.
int with_output_checked(int status) {
    const auto failure = stdout_failure();
    if (!failure) return status;
    const std::string text = "Failed to refresh output: " + *failure + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return kFailure;
}

int run_command_line(const std::vector<std::string>& args) {
    if (args.empty()) {
        // The folder's main.qv.
        auto result = run_script_file("main.qv");
        if (result) return kSuccess;
        if (!result.error().empty()) StyledStream::standard_output().write_line(result.error());
        return kFailure;
    }
    const std::string& first = args.front();
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (first == "-c") {
        // Only the first word after -c is used, and a path of nothing but white space counts as
        // missing. The view points into rest, which outlives the call.
        const auto path = rest.empty() ? std::string_view() : trim_white_space(rest.front());
        if (path.empty()) return report(fail(std::string(kMissingScriptPath)));
        return report(run_script_file(path));
    }
    if (first == "-v") {
        StyledStream::standard_output().write_line(kVersionText);
        return kSuccess;
    }
    if (first == "-e") return kSuccess;
    if (first == "ext") return report(ext_command(rest));
    if (first == "install") return report(install_from_registry(rest));
    // Must follow the exact options above, which begin with a dash too.
    if (first.starts_with('-')) {
        write_error_line("Unknown command: " + first);
        print_usage();
        return kFailure;
    }
    // A script named like a command word, say ext, gets here only when written as a path such as
    // ./ext; -c ext works too.
    return report(run_script_file(first));
}

}  // namespace

void write_error_line(std::string_view message) {
    StyledStream::standard_output().write_line(message, kErrorStyle);
}

int console_main(int argc, char** argv) {
    setup_console();
    // With argc 3 this takes argv[1] and argv[2]; with argc 0 both ends are argv, giving an empty
    // list instead of reading past the array.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    std::error_code ec;
    if (args.empty() && !std::filesystem::exists("main.qv", ec)) {
        // The prompt reports its own output failures and always ends well.
        print_banner();
        run_prompt();
        return kSuccess;
    }
    termination_signals_install();
    int status = kFailure;
    try {
        status = run_command_line(args);
    } catch (const std::bad_alloc&) {
        // Nothing more can be built: what is buffered goes out, then a fixed text.
        stdout_flush();
        // The array's size counts the closing null, which the subtraction leaves out.
        static constexpr char kText[] = "Out of memory\n";
        std::fwrite(kText, 1, sizeof kText - 1, stderr);
        std::fflush(stderr);
        status = kFailure;
    }
    // Building the failure text can itself run out of memory; the status then tells of it alone.
    try {
        return with_output_checked(status);
    } catch (const std::bad_alloc&) {
        return kFailure;
    }
}

}  // namespace qv
