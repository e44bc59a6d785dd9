#include "host/program_entry.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "extensions/ext_cli.h"
#include "platform/console.h"
#include "host/program_entry_internal.h"
#include "host/script_runner.h"

namespace qv {

namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;

int report(const Result<void>& result) {
    if (result) return kSuccess;
    write_error_line(result.error());
    return kFailure;
}

// No argument: the folder's main.qv if there is one, else the prompt.
int run_without_arguments() {
    std::error_code ec;
    if (std::filesystem::exists("main.qv", ec)) {
        auto result = run_script_file("main.qv");
        if (result) return kSuccess;
        StyledStream::standard_output().write_line(result.error());
        return kFailure;
    }
    print_banner();
    run_prompt();
    return kSuccess;
}

}  // namespace

void write_error_line(std::string_view message) {
    StyledStream::standard_output().write_line(message, kErrorStyle);
}

int console_main(int argc, char** argv) {
    setup_console();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    if (args.empty()) return run_without_arguments();

    const std::string& first = args.front();
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (first == "-c") {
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
    if (first.starts_with('-')) {
        write_error_line("Unknown command: " + first);
        print_usage();
        return kFailure;
    }
    return report(run_script_file(first));
}

}  // namespace qv
