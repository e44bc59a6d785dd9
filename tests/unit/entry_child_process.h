// Runs a built program as a child process and collects what it writes, for the
// tests of the programs' entry.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace qv::test {

struct ChildOutput {
    std::string out;
    std::string err;  // empty under a pseudo-terminal, where both streams are one
    int status = -1;  // exit status; -1 when killed or not started
};

struct ChildOptions {
    std::string input;                       // standard input, through a pipe
    bool input_unreadable = false;           // standard input open for writing only
    std::string output_path;                 // standard output to this file instead of a pipe
    bool terminal = false;                   // standard output and error on a pseudo-terminal
    std::filesystem::path cwd;
    // Variables to set (value) or remove (none), over an environment without
    // the styling variables.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // How long the child may take before it is killed and the run fails.
    std::chrono::seconds time_limit{60};
    // With a pipe: the reading end of standard output is closed once this
    // many bytes came (0: read to the end).
    std::size_t close_output_after = 0;
    // Called with the child's process id once it runs (on the calling thread,
    // before its output is read).
    std::function<void(pid_t)> on_start;
};

inline std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-entry-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

inline std::vector<std::string> child_environment(const ChildOptions& options) {
    std::vector<std::pair<std::string, std::optional<std::string>>> changes{
        {"NO_COLOR", std::nullopt}, {"CLICOLOR", std::nullopt}, {"CLICOLOR_FORCE", std::nullopt},
        {"TERM", std::nullopt}};
    changes.insert(changes.end(), options.env.begin(), options.env.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : changes) replaced = replaced || entry.starts_with(name + "=");
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [name, value] : changes) {
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

// Reads every descriptor in `fds` to its end (EIO ends a pseudo-terminal), at
// most `limit` so that a hanging child fails the test instead of the run; the
// first is closed early once it gave `close_first_after` bytes (when not 0).
inline bool drain(std::vector<std::pair<int, std::string*>> fds, std::chrono::seconds limit = std::chrono::seconds(60),
                  std::size_t close_first_after = 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<pollfd> polls;
    for (auto& [fd, sink] : fds) polls.push_back({fd, POLLIN, 0});
    size_t open = polls.size();
    char buffer[8192];
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (::poll(polls.data(), polls.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
        for (size_t i = 0; i < polls.size(); ++i) {
            if (polls[i].fd < 0 || polls[i].revents == 0) continue;
            const ssize_t n = ::read(polls[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                fds[i].second->append(buffer, static_cast<size_t>(n));
                if (i == 0 && close_first_after != 0 && fds[i].second->size() >= close_first_after) {
                    ::close(polls[i].fd);
                    polls[i].fd = -1;
                    --open;
                }
            } else if (n == 0 || errno != EINTR) {
                ::close(polls[i].fd);
                polls[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

inline ChildOutput run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const ChildOptions& options = {}) {
    ChildOutput result;
    const auto env = child_environment(options);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string path = program.string();
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The whole input waits in the pipe before the child starts.
    int input_fd = -1;
    if (options.input_unreadable) {
        input_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    } else {
        int input_pipe[2];
        if (options.input.size() > 65536 || ::pipe2(input_pipe, O_CLOEXEC) != 0) std::abort();
        if (::write(input_pipe[1], options.input.data(), options.input.size()) !=
            static_cast<ssize_t>(options.input.size()))
            std::abort();
        ::close(input_pipe[1]);
        input_fd = input_pipe[0];
    }
    const std::string cwd = options.cwd.empty() ? std::filesystem::current_path().string() : options.cwd.string();

    // Everything the child does between fork and exec is async-signal-safe.
    auto exec_child = [&](int out_fd, int err_fd) {
        // A child starts with the default termination signals, whatever
        // the test run ignores.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::dup2(input_fd, 0);
        if (out_fd >= 0) ::dup2(out_fd, 1);
        if (err_fd >= 0) ::dup2(err_fd, 2);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    };

    pid_t pid = -1;
    bool finished = false;
    if (options.terminal) {
        int master = -1;
        pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            termios mode{};
            if (::tcgetattr(1, &mode) == 0) {
                mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // keep "\n" as written
                ::tcsetattr(1, TCSANOW, &mode);
            }
            exec_child(-1, -1);
        }
        if (pid > 0 && options.on_start) options.on_start(pid);
        if (pid > 0) finished = drain({{master, &result.out}}, options.time_limit);
    } else {
        int out_pipe[2], err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
        int out_fd = out_pipe[1];
        if (!options.output_path.empty()) out_fd = ::open(options.output_path.c_str(), O_WRONLY | O_CLOEXEC);
        pid = ::fork();
        if (pid == 0) exec_child(out_fd, err_pipe[1]);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        if (out_fd != out_pipe[1]) ::close(out_fd);
        if (pid > 0 && options.on_start) options.on_start(pid);
        finished = drain({{out_pipe[0], &result.out}, {err_pipe[0], &result.err}}, options.time_limit,
                         options.close_output_after);
    }
    ::close(input_fd);
    if (pid <= 0) return result;
    if (!finished) ::kill(pid, SIGKILL);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (finished && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    return result;
}

// The built `qv` and, beside it, `qv_app`.
inline std::filesystem::path qv_binary() { return QV_BINARY; }
inline std::filesystem::path qv_app_binary() { return qv_binary().parent_path() / "qv_app"; }

}  // namespace qv::test
