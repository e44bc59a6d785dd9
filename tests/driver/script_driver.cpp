// Runs every .qv script under a folder with the interpreter and compares what
// it writes with the expectations written beside the code:
//   // expect: <line>          one line of standard output ("// expect:" alone: an empty line)
//   // expect-stderr: <line>   one line of standard error (none: standard error must be empty)
//   // exit: <n>               the exit status (default 0)
//   // env: NAME=value         an environment variable set for this script alone
//   // requires-env: NAME      skip the script when NAME is unset or empty (a service it needs is not running)
// Each script runs twice, the second time with QV_PLAIN_CODE=1 (the compiled
// code run one to one, without the interpreter's combined steps).
// Scripts find the test libraries (tests/fixtures) by bare name.
// The script folder's canonical path reads as $DIR in the actual output.
// Files in folders named "fixtures" are not run: they serve the scripts.
//
//   qv_script_driver <qv binary> <scripts folder>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../helpers/child_output.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A script may use this much processor time, and take this long in all: a
// loaded machine stretches a script's run without making it use more
// processor time, while a script that waits forever is still ended.
constexpr auto kProcessorLimit = std::chrono::seconds(20);
constexpr auto kTimeLimit = std::chrono::seconds(300);
constexpr size_t kMaxShownLines = 40;

struct Expectation {
    std::vector<std::string> stdout_lines;
    std::vector<std::string> stderr_lines;
    int exit_status = 0;
    std::vector<std::string> env;  // NAME=value entries
    std::vector<std::string> required_env;
};

// What check_script answers for a skipped script.
constexpr std::string_view kSkipped = "\x01skipped";

struct RunOutcome : qv_test::ChildOutcome {
    std::string spawn_error;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The text after `marker` on `line` when it ends the line or is followed by
// one space ("// expect:" alone stands for an empty line).
std::optional<std::string> marked_text(std::string_view line, std::string_view marker) {
    const size_t at = line.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = line.substr(at + marker.size());
    if (rest.empty()) return std::string();
    if (rest.front() != ' ') return std::nullopt;
    return std::string(rest.substr(1));
}

Expectation parse_expectation(std::string_view source) {
    Expectation e;
    for (auto line : split_lines(source)) {
        if (line.ends_with('\r')) line.pop_back();
        if (auto text = marked_text(line, "// expect-stderr:")) {
            e.stderr_lines.push_back(std::move(*text));
        } else if (auto text = marked_text(line, "// expect:")) {
            e.stdout_lines.push_back(std::move(*text));
        } else if (auto text = marked_text(line, "// exit:")) {
            e.exit_status = std::atoi(text->c_str());
        } else if (auto text = marked_text(line, "// env:")) {
            e.env.push_back(std::move(*text));
        } else if (auto text = marked_text(line, "// requires-env:")) {
            e.required_env.push_back(std::move(*text));
        }
    }
    return e;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The child's environment: ours with styling switched off, the test
// libraries' folder first on the library search path (scripts load them by
// name), and the test helper program named, for scripts that start it.
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    std::string library_path;
#ifdef QV_TEST_LIBRARY_DIR
    library_path = QV_TEST_LIBRARY_DIR;
#endif
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("NO_COLOR=") || entry.starts_with("CLICOLOR_FORCE=")) continue;
        if (!library_path.empty() && entry.starts_with("LD_LIBRARY_PATH=")) {
            library_path += ":" + std::string(entry.substr(16));
            continue;
        }
        env.emplace_back(entry);
    }
    env.emplace_back("NO_COLOR=1");
    if (!library_path.empty()) env.push_back("LD_LIBRARY_PATH=" + library_path);
#ifdef QV_TEST_PROCESS_HELPER
    env.emplace_back("QV_TEST_PROCESS_HELPER=" QV_TEST_PROCESS_HELPER);
#endif
    return env;
}

RunOutcome run_script(const std::string& qv, const fs::path& script, const std::vector<std::string>& env) {
    RunOutcome outcome;
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        outcome.spawn_error = std::strerror(errno);
        return outcome;
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        outcome.spawn_error = std::strerror(errno);
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return outcome;
    }
    const std::string dir = script.parent_path().string();
    const std::string file = script.filename().string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawnattr_t attrs;
    posix_spawnattr_init(&attrs);
    posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attrs, 0);

    std::vector<char*> argv{const_cast<char*>(qv.c_str()), const_cast<char*>(file.c_str()), nullptr};
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, qv.c_str(), &actions, &attrs, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attrs);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        outcome.spawn_error = std::strerror(rc);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return outcome;
    }

    // The child's processes started later inherit the limit.
    const rlim_t cpu_seconds = static_cast<rlim_t>(kProcessorLimit.count());
    const rlimit cpu{cpu_seconds, cpu_seconds + 1};
    ::prlimit(pid, RLIMIT_CPU, &cpu, nullptr);
    qv_test::collect_child(outcome, pid, -pid, out_pipe[0], err_pipe[0], std::chrono::steady_clock::now() + kTimeLimit);
    return outcome;
}

void show_lines(std::ostringstream& report, std::string_view prefix, const std::vector<std::string>& lines) {
    for (size_t i = 0; i < lines.size() && i < kMaxShownLines; ++i) report << "    " << prefix << lines[i] << "\n";
    if (lines.size() > kMaxShownLines) report << "    " << prefix << "... (" << lines.size() << " lines)\n";
}

// Adds a diff-like account of `stream` to `report` when the lines differ.
bool compare_stream(std::ostringstream& report, std::string_view stream, const std::vector<std::string>& expected,
                    const std::vector<std::string>& actual) {
    if (expected == actual) return true;
    const auto mismatch = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
    const size_t line = static_cast<size_t>(mismatch.first - expected.begin()) + 1;
    report << "  " << stream << " differs from line " << line << ":\n";
    report << "    --- expected (" << expected.size() << " lines)\n";
    show_lines(report, "-", expected);
    report << "    +++ actual (" << actual.size() << " lines)\n";
    show_lines(report, "+", actual);
    return false;
}

// Runs one script in one way of running code; the failure report, or empty
// when it passed.
std::string check_script_once(const std::string& qv, const fs::path& script, std::vector<std::string> env) {
    const Expectation expected = parse_expectation(read_file(script));
    for (const std::string& name : expected.required_env) {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr || *value == '\0') return std::string(kSkipped);
    }
    for (const std::string& entry : expected.env) {
        const std::string prefix = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
        env.push_back(entry);
    }
    RunOutcome run = run_script(qv, script, env);
    std::ostringstream report;
    if (!run.spawn_error.empty()) {
        report << "  could not start " << qv << ": " << run.spawn_error << "\n";
        return report.str();
    }
    std::error_code ec;
    const std::string dir = fs::canonical(script.parent_path(), ec).string();
    if (!ec) {
        replace_all(run.out, dir, "$DIR");
        replace_all(run.err, dir, "$DIR");
    }
    bool ok = compare_stream(report, "stdout", expected.stdout_lines, split_lines(run.out));
    ok = compare_stream(report, "stderr", expected.stderr_lines, split_lines(run.err)) && ok;
    if (run.timed_out) {
        report << "  killed after " << kTimeLimit.count() << " s\n";
        ok = false;
    } else if (run.signal == SIGXCPU) {
        report << "  ended after " << kProcessorLimit.count() << " s of processor time\n";
        ok = false;
    } else if (run.signal != 0) {
        report << "  ended by signal " << run.signal << " (" << strsignal(run.signal) << ")\n";
        ok = false;
    } else if (run.status != expected.exit_status) {
        report << "  exit status " << run.status << ", expected " << expected.exit_status << "\n";
        ok = false;
    }
    return ok ? std::string() : report.str();
}

// Runs one script twice: as the interpreter runs code, and with the runnable
// code one to one with the compiled code (QV_PLAIN_CODE=1); both must meet
// the same expectations.
std::string check_script(const std::string& qv, const fs::path& script, const std::vector<std::string>& env) {
    std::string report = check_script_once(qv, script, env);
    if (!report.empty()) return report;
    std::vector<std::string> plain = env;
    std::erase_if(plain, [](const std::string& e) { return e.starts_with("QV_PLAIN_CODE="); });
    plain.emplace_back("QV_PLAIN_CODE=1");
    report = check_script_once(qv, script, std::move(plain));
    return report.empty() || report == kSkipped ? report : "  with QV_PLAIN_CODE=1:\n" + report;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <qv binary> <scripts folder>\n", argv[0]);
        return 2;
    }
    const std::string qv = fs::absolute(argv[1]).string();
    std::vector<fs::path> scripts;
    std::error_code ec;
    // A folder that does not exist yet (git keeps no empty folder) holds no script.
    if (!fs::exists(argv[2], ec) && !ec) {
        std::printf("0 passed, 0 failed\n");
        return 0;
    }
    for (auto it = fs::recursive_directory_iterator(argv[2], ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Folders named "fixtures" hold files the scripts use (included files, templates), not tests.
        if (it->is_directory() && it->path().filename() == "fixtures") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && it->path().extension() == ".qv") scripts.push_back(fs::absolute(it->path()));
    }
    if (ec) {
        std::fprintf(stderr, "cannot list %s: %s\n", argv[2], ec.message().c_str());
        return 2;
    }
    std::sort(scripts.begin(), scripts.end());

    // Scripts run in parallel; reports are printed in sorted order.
    const auto env = child_environment();
    std::vector<std::string> reports(scripts.size());
    std::atomic<size_t> next{0};
    const unsigned workers = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), 8));
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            for (size_t i = next++; i < scripts.size(); i = next++) reports[i] = check_script(qv, scripts[i], env);
        });
    }
    for (auto& t : pool) t.join();

    size_t passed = 0, failed = 0, skipped = 0;
    const fs::path root = fs::absolute(argv[2]);
    for (size_t i = 0; i < scripts.size(); ++i) {
        if (reports[i].empty()) {
            ++passed;
            continue;
        }
        if (reports[i] == kSkipped) {
            ++skipped;
            continue;
        }
        ++failed;
        std::printf("FAIL %s\n%s", fs::relative(scripts[i], root).string().c_str(), reports[i].c_str());
    }
    if (skipped > 0) {
        std::printf("%zu passed, %zu failed, %zu skipped\n", passed, failed, skipped);
    } else {
        std::printf("%zu passed, %zu failed\n", passed, failed);
    }
    if (scripts.empty()) return 0;
    return failed == 0 && passed > 0 ? 0 : 1;
}
