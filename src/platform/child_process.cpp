/*
 * Starts a program with posix_spawn and hands back its process number, a pidfd and our pipe ends,
 * then waits for it or signals it through that pidfd. child_spawn checks the spec, resolves a bare
 * name with find_program and lets spawn_resolved build the file actions and attributes and launch.
 * No state is shared between calls: the caller owns the descriptors it receives and closes them
 * itself. A child stays a zombie until child_wait or child_try_wait reaps it; child_await_end only
 * watches.
 */
#include "platform/child_process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv {
namespace {

// Called directly: the C library's declarations of these are not usable
// from C++ on every system we build on.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int send_pidfd_signal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// Both ends close-on-exec; the child's end is duplicated onto its stream.
struct PipePair {
    int read_end = -1;
    int write_end = -1;
    void close_both() noexcept {
        close_descriptor(read_end);
        close_descriptor(write_end);
        read_end = write_end = -1;
    }
};

// The first PATH entry wins, even an empty one, which find_program then takes as the current
// folder. The view points into `environment` or our own environment block, so it must not outlive
// either.
std::string_view path_of_environment(const std::vector<std::string>& environment) {
    for (const std::string& entry : environment)
        if (entry.starts_with("PATH=")) return std::string_view(entry).substr(5);
    const char* ours = std::getenv("PATH");
    return ours ? std::string_view(ours) : kDefaultPath;
}

// `error` changes only for a file that exists but may not be run, so an EACCES from one folder
// survives later folders that have nothing. Directories are skipped first, because X_OK on a
// directory means it may be entered.
bool is_runnable_file(const std::string& path, int& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    if (::access(path.c_str(), X_OK) != 0) {
        error = EACCES;
        return false;
    }
    return true;
}

// Sets up one standard stream of the child: what the file actions do to
// `target` and, for a pipe, the pair whose other end is ours.
int plan_stream(posix_spawn_file_actions_t& actions, ChildStdio mode, int target, PipePair& pipe) {
    switch (mode) {
        case ChildStdio::Inherit: return 0;
        case ChildStdio::Null:
            return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                                    0);
        case ChildStdio::Pipe: {
            int fds[2];
            // Close-on-exec covers both original ends; the copy made by dup2 lacks the flag and so
            // survives the exec.
            if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
            pipe.read_end = fds[0];
            pipe.write_end = fds[1];
            // The child reads from its stdin and writes to its other streams: target 0 gets the
            // read end, 1 and 2 the write end.
            return posix_spawn_file_actions_adddup2(&actions, target == 0 ? pipe.read_end : pipe.write_end, target);
        }
    }
    return 0;
}

// Returns 0 or an error number, and sets `pid` only on success. Pipes made before a failing step
// stay open in `pipes` for the caller to close.
int spawn_resolved(const std::string& path, const ChildSpec& spec, PipePair (&pipes)[3], int& pid) {
    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions)) return rc;
    posix_spawnattr_t attrs;
    if (int rc = posix_spawnattr_init(&attrs)) {
        posix_spawn_file_actions_destroy(&actions);
        return rc;
    }
    int rc = 0;
    const ChildStdio modes[3] = {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};
    // File actions run in the child in the order they are added, so the streams are duplicated
    // before descriptors from 3 up are closed. The other way round, dup2 would find its pipe ends
    // gone.
    for (int stream = 0; stream < 3 && rc == 0; ++stream) rc = plan_stream(actions, modes[stream], stream, pipes[stream]);
    // Nothing else of ours leaks into the child, not even a descriptor some
    // library opened without close-on-exec.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0 && spec.working_dir) rc = posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir->c_str());
    // We ignore SIGPIPE; the child must not inherit that, nor a blocked signal.
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attrs, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attrs, &mask);
    if (rc == 0) rc = posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (rc == 0) {
        std::vector<char*> argv;
        argv.reserve(spec.args.size() + 2);
        // argv[0] is the program as the caller wrote it, not the resolved path. The arrays borrow
        // the strings of `spec`, which must stay unchanged until posix_spawn returns.
        argv.push_back(const_cast<char*>(spec.program.c_str()));
        for (const std::string& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        envp.reserve(spec.environment.size() + 1);
        for (const std::string& entry : spec.environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        pid_t child = -1;
        rc = ::posix_spawn(&child, path.c_str(), &actions, &attrs, argv.data(), envp.data());
        if (rc == 0) pid = child;
    }
    posix_spawnattr_destroy(&attrs);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

}  // namespace

void close_descriptor(int fd) noexcept {
    if (fd >= 0) ::close(fd);
}

// Tries each folder in order and stops at the first runnable file. For "/a::/b" and the name "x"
// the candidates are "/a/x", "./x" and "/b/x"; an empty list still gives one round, with "./x".
int find_program(std::string_view name, std::string_view path_list, std::string& found) {
    int error = ENOENT;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path_list.find(':', start);
        std::string_view dir = path_list.substr(start, end == std::string_view::npos ? end : end - start);
        std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
        candidate += '/';
        candidate += name;
        if (is_runnable_file(candidate, error)) {
            // A relative entry names a folder of ours, not of the child's
            // working folder.
            if (candidate.front() != '/') {
                char cwd[PATH_MAX];
                if (::getcwd(cwd, sizeof cwd)) candidate = std::string(cwd) + "/" + candidate;
            }
            found = std::move(candidate);
            return 0;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return error;
}

namespace {

bool holds_nul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

// The system's interfaces take NUL-terminated texts: one with a NUL inside
// would silently become a different text.
bool spec_holds_nul(const ChildSpec& spec) noexcept {
    if (holds_nul(spec.program) || (spec.working_dir && holds_nul(*spec.working_dir))) return true;
    for (const std::string& arg : spec.args)
        if (holds_nul(arg)) return true;
    for (const std::string& entry : spec.environment)
        if (holds_nul(entry)) return true;
    return false;
}

}  // namespace

int child_spawn(const ChildSpec& spec, ChildStart& out) {
    // Cleared first, so that after a failure the caller sees -1 in each field and not values of an
    // earlier start.
    out = ChildStart{};
    if (spec.program.empty()) return ENOENT;
    if (spec_holds_nul(spec)) return EINVAL;
    std::string path = spec.program;
    // A name with a slash skips the search. If relative, it is looked up after the child's change
    // of folder: "./tool" with working folder "/srv" runs "/srv/tool".
    if (spec.program.find('/') == std::string::npos) {
        if (int rc = find_program(spec.program, path_of_environment(spec.environment), path)) return rc;
    }
    PipePair pipes[3];
    int pid = -1;
    const int rc = spawn_resolved(path, spec, pipes, pid);
    if (rc != 0) {
        // Pairs never opened still hold -1, which close_descriptor ignores.
        for (PipePair& p : pipes) p.close_both();
        return rc;
    }
    // The child's ends are the child's alone now.
    close_descriptor(pipes[0].read_end);
    // While we held a write end, reading the child's output would never reach end of file, even
    // after the child ended.
    close_descriptor(pipes[1].write_end);
    close_descriptor(pipes[2].write_end);
    const int pidfd = open_pidfd(pid);
    if (pidfd < 0) {
        // Saved before kill and waitpid can overwrite errno. Without a pidfd the caller could not
        // control the child, so it is killed and reaped here.
        const int error = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        close_descriptor(pipes[0].write_end);
        close_descriptor(pipes[1].read_end);
        close_descriptor(pipes[2].read_end);
        return error;
    }
    out.pid = pid;
    out.pidfd = pidfd;
    out.stdin_fd = pipes[0].write_end;
    out.stdout_fd = pipes[1].read_end;
    out.stderr_fd = pipes[2].read_end;
    return 0;
}

namespace {

void read_exit(const siginfo_t& info, ChildExit& out) {
    out.signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    // si_status holds the exit status or the signal number, depending on si_code: exit(3) gives
    // false and 3, a SIGKILL gives true and 9.
    out.code = info.si_status;
}

}  // namespace

int child_wait(int pidfd, ChildExit& out) {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0) {
        if (errno != EINTR) return errno;
    }
    read_exit(info, out);
    return 0;
}

int child_try_wait(int pidfd, bool& ended, ChildExit& out) {
    siginfo_t info{};
    // With WNOHANG waitid also returns 0 when the child still runs, leaving si_pid at 0; that zero
    // is what tells the two cases apart.
    info.si_pid = 0;
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0) {
        if (errno != EINTR) return errno;
    }
    ended = info.si_pid != 0;
    if (ended) read_exit(info, out);
    return 0;
}

bool child_await_end(int pidfd, int timeout_ms) {
    // A pidfd becomes readable when its process ends. A timeout of 0 only checks, a negative one
    // waits without limit, and a poll error counts as not ended.
    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// The caller owns `fd`. The process need not be our child, but child_wait works only on children.
int pidfd_for(int pid, int& fd) {
    fd = open_pidfd(pid);
    return fd < 0 ? errno : 0;
}

int pidfd_signal(int pidfd, int signal) {
    return send_pidfd_signal(pidfd, signal) == 0 ? 0 : errno;
}

}  // namespace qv
