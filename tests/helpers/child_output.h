// What a child process writes on its standard output and standard error,
// read until both close or a deadline passes, and how it ended: shared by
// the tools that run scripts in child processes.
#pragma once

#include <cerrno>
#include <chrono>
#include <string>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv_test {

struct ChildOutcome {
    std::string out;
    std::string err;
    int status = -1;  // exit status when the process exited
    int signal = 0;   // the signal that ended it, if any
    bool timed_out = false;
};

// Reads the two pipe ends (closing them) until both close or `deadline`
// passes, when `kill_target` (a process or, negative, a group) gets
// SIGKILL; then waits for `pid`. The outcome's output, status and signal.
inline void collect_child(ChildOutcome& outcome, pid_t pid, pid_t kill_target, int out_fd, int err_fd,
                          std::chrono::steady_clock::time_point deadline) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.timed_out = true;
            ::kill(kill_target, SIGKILL);
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& p : fds)
        if (p.fd >= 0) ::close(p.fd);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) outcome.signal = WTERMSIG(wstatus);
}

}  // namespace qv_test
