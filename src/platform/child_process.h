// Child processes: starting a program with its environment, working folder
// and standard streams, and controlling it through a process file
// descriptor (pidfd), which names one process for as long as it is held, so
// a process number the system has handed to another process since is never
// signalled.
//
// Failures are errno values (0 is success); os_error_text gives their text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

enum class ChildStdio : std::uint8_t { Inherit, Null, Pipe };

struct ChildSpec {
    // A path (anything with a "/") or a bare name searched in PATH.
    std::string program;
    std::vector<std::string> args;
    // The whole environment block, "NAME=value" entries.
    std::vector<std::string> environment;
    std::optional<std::string> working_dir;
    ChildStdio stdin_mode = ChildStdio::Inherit;
    ChildStdio stdout_mode = ChildStdio::Inherit;
    ChildStdio stderr_mode = ChildStdio::Inherit;
};

// Our ends of the pipes are -1 for streams that are not pipes. All
// descriptors are close-on-exec.
struct ChildStart {
    int pid = -1;
    int pidfd = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
};

// How a child ended.
struct ChildExit {
    bool signalled = false;
    int code = 0;  // the exit status, or the signal number
};

// Starts the child with the default SIGPIPE disposition, an empty signal
// mask and no descriptors beyond its three standard streams. A bare name is
// searched in the PATH of the child's environment, else in ours.
int child_spawn(const ChildSpec& spec, ChildStart& out);

// Where a bare program name is found in `path_list` (":"-separated, an
// empty entry the current folder); the errno of the search otherwise
// (ENOENT, or EACCES for a file found that may not be run).
int find_program(std::string_view name, std::string_view path_list, std::string& found);

// Waits for the child to end and reaps it.
int child_wait(int pidfd, ChildExit& out);
// Reaps the child when it has ended; `ended` false while it runs.
int child_try_wait(int pidfd, bool& ended, ChildExit& out);
// Waits at most `timeout_ms` for the child to end, without reaping it;
// true when it has ended.
bool child_await_end(int pidfd, int timeout_ms);

// A pidfd for the process `pid`; errno ESRCH when there is none.
int pidfd_for(int pid, int& fd);
int pidfd_signal(int pidfd, int signal);

void close_descriptor(int fd) noexcept;

}  // namespace qv
