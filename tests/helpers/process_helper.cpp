// A child for the process tests, one behaviour per command:
//   echo              copies standard input to standard output
//   pids              prints its own and its parent's process number
//   tree              starts a grandchild that waits forever, prints
//                     "child <pid>" and "grandchild <pid>", then waits forever
//   flood <bytes> [stderr]
//                     writes that many bytes of 63-character lines to standard
//                     output (or error) and exits
//   signals           says whether SIGPIPE has its default disposition and
//                     whether no signal is blocked
//   wait              waits forever
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) std::exit(3);
        data += n;
        size -= static_cast<size_t>(n);
    }
}

[[noreturn]] void wait_forever() {
    for (;;) ::pause();
}

int echo() {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) return n == 0 ? 0 : 1;
        write_all(1, buffer, static_cast<size_t>(n));
    }
}

int flood(unsigned long long bytes, int fd) {
    std::string block;
    while (block.size() < 65536) block += std::string(63, 'x') + "\n";
    while (bytes > 0) {
        const size_t n = bytes < block.size() ? static_cast<size_t>(bytes) : block.size();
        write_all(fd, block.data(), n);
        bytes -= n;
    }
    return 0;
}

int signals() {
    struct sigaction action {};
    sigaction(SIGPIPE, nullptr, &action);
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    bool blocked = false;
    for (int s = 1; s < NSIG; ++s) blocked = blocked || sigismember(&mask, s) == 1;
    std::printf("SIGPIPE %s\n", action.sa_handler == SIG_DFL ? "default" : "changed");
    std::printf("mask %s\n", blocked ? "blocked" : "empty");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "echo") return echo();
    if (command == "pids") {
        std::printf("pid %d\nparent %d\n", static_cast<int>(::getpid()), static_cast<int>(::getppid()));
        return 0;
    }
    if (command == "tree") {
        const pid_t grandchild = ::fork();
        if (grandchild < 0) return 2;
        if (grandchild == 0) wait_forever();
        std::printf("child %d\ngrandchild %d\n", static_cast<int>(::getpid()), static_cast<int>(grandchild));
        std::fflush(stdout);
        wait_forever();
    }
    if (command == "flood" && argc > 2) {
        const bool to_stderr = argc > 3 && std::strcmp(argv[3], "stderr") == 0;
        return flood(std::strtoull(argv[2], nullptr, 10), to_stderr ? 2 : 1);
    }
    if (command == "signals") return signals();
    if (command == "wait") wait_forever();
    std::fprintf(stderr, "process_helper: unknown command\n");
    return 2;
}
