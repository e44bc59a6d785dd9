// What the tests of the extension tools share: a scratch project folder
// made the current folder for a while, standard output captured in a file,
// a picture of a folder tree to compare before and after, and the stand-in
// registry server (tests/fixtures/registry/server.py).
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "extension_test_support.h"

extern char** environ;

namespace qv::test {

namespace fs = std::filesystem;

inline void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The current folder for the guard's life.
class InFolder {
public:
    explicit InFolder(const fs::path& folder) : before_(fs::current_path()) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(before_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    fs::path before_;
};

// Standard output goes to a file until `text()` takes it back.
class CapturedStdout {
public:
    CapturedStdout() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        std::FILE* f = std::tmpfile();
        capture_ = ::dup(::fileno(f));
        std::fclose(f);
        ::dup2(capture_, 1);
    }
    ~CapturedStdout() { text(); }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    std::string text() {
        if (saved_ < 0) return taken_;
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
        ::lseek(capture_, 0, SEEK_SET);
        char buffer[8192];
        for (ssize_t n; (n = ::read(capture_, buffer, sizeof buffer)) > 0;) taken_.append(buffer, static_cast<size_t>(n));
        ::close(capture_);
        return taken_;
    }

private:
    int saved_ = -1;
    int capture_ = -1;
    std::string taken_;
};

// What a tool wrote on standard output and the error it returned ("" on success).
struct ToolRun {
    std::string out;
    std::string error;
};
template <class Tool>
ToolRun run_tool(Tool&& tool) {
    CapturedStdout captured;
    auto result = tool();
    ToolRun run{captured.text(), result ? std::string() : result.error()};
    return run;
}

inline const std::string kNameRule =
    " may contain only lowercase letters, digits, and underscores, and must start with a lowercase letter";

// Every file and folder under `root` by relative name: a file's content, or
// "<dir>" for a folder.
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> tree;
    std::error_code ec;
    if (!fs::exists(root, ec)) return tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = fs::relative(it->path(), root).generic_string();
        tree[name] = it->is_directory() && !it->is_symlink() ? std::string("<dir>") : read_text(it->path());
    }
    return tree;
}

// The stand-in registry: routes in `folder()`/routes.json, answers on
// 127.0.0.1 at a port the system chose. Ends with the test.
class RegistryServer {
public:
    RegistryServer() {
        write_text(fs::path(dir_.path()) / "routes.json", "{}");
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string script = std::string(QV_TEST_FIXTURES) + "/registry/server.py";
        const char* argv[] = {"python3", script.c_str(), dir_.path().c_str(), nullptr};
        if (::posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The port, on the first line, within 10 s.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[64];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<size_t>(n));
        }
        ::close(out[0]);
        if (line.find('\n') != std::string::npos) port_ = std::stoi(line);
    }
    ~RegistryServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    RegistryServer(const RegistryServer&) = delete;
    RegistryServer& operator=(const RegistryServer&) = delete;

    bool ready() const { return port_ > 0; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string base() const { return origin() + "/api/ext"; }
    fs::path folder() const { return dir_.path(); }
    void routes(const std::string& json) { write_text(folder() / "routes.json", json); }

private:
    ScratchDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace qv::test
