// A pair of connected pseudo-terminals made by socat, standing in for a serial
// line with a device at its far end: what is written to one comes out of the
// other. socat is stopped when the pair goes.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qv::test {

class PtyPair {
public:
    PtyPair() {
        int err_pipe[2];
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        const char* argv[] = {"socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0", nullptr};
        if (::posix_spawnp(&pid_, "socat", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(err_pipe[1]);
        // Kept open: socat must not meet a closed pipe when it reports later.
        err_fd_ = err_pipe[0];
        if (pid_ > 0) read_names(err_fd_);
    }
    ~PtyPair() {
        if (peer_fd_ >= 0) ::close(peer_fd_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        ::close(err_fd_);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // Both ends are there; tests ASSERT this first.
    bool ready() const { return names_.size() == 2; }
    // The end the code under test opens.
    const std::string& device_end() const { return names_.at(0); }
    // The far end, opened by the test itself.
    const std::string& peer_end() const { return names_.at(1); }

    int peer() {
        if (peer_fd_ < 0) peer_fd_ = ::open(peer_end().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        return peer_fd_;
    }
    void peer_write(std::string_view bytes) {
        ASSERT_EQ(::write(peer(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads from the far end until `count` bytes came or 5 s passed.
    std::string peer_read(std::size_t count) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        char buffer[4096];
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{peer(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(peer(), buffer, sizeof buffer);
            if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    // socat names each end ("... N PTY is /dev/pts/3") and then says it is
    // relaying; at most 10 s.
    void read_names(int fd) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char buffer[512];
        while (text.find("starting data transfer loop") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        constexpr std::string_view kMarker = "PTY is ";
        for (std::size_t at = text.find(kMarker); at != std::string::npos; at = text.find(kMarker, at)) {
            at += kMarker.size();
            names_.push_back(text.substr(at, text.find('\n', at) - at));
        }
        if (text.find("starting data transfer loop") == std::string::npos) names_.clear();
    }

    pid_t pid_ = -1;
    std::vector<std::string> names_;
    int peer_fd_ = -1;
    int err_fd_ = -1;
};

}  // namespace qv::test
