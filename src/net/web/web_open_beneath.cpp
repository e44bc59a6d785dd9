#include "net/web/web_open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <unordered_map>

namespace qv {
namespace {

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Cleared once the kernel answers that it has no openat2 (older kernels,
// or a sandbox that refuses the call).
std::atomic<bool> use_kernel{true};

std::string relative_or_dot(const std::string& relative) { return relative.empty() ? "." : relative; }

// A served folder stays open on each thread that serves it, as long as its
// path still names the same folder: a folder replaced under its name (a
// release swapped in by a link) is opened anew.
class OpenFolders {
public:
    ~OpenFolders() {
        for (auto& [path, folder] : folders_) ::close(folder.fd);
    }
    // A descriptor the table keeps (not to be closed), or -1 with errno set.
    int get(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return -1;
        if (const auto found = folders_.find(path); found != folders_.end()) {
            if (found->second.device == st.st_dev && found->second.inode == st.st_ino) return found->second.fd;
            ::close(found->second.fd);
            folders_.erase(found);
        }
        const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return -1;
        // Kept under what was opened: had the folder been swapped since the
        // stat, the next request sees the difference and opens it again.
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) opened = st;
        if (folders_.size() >= kLimit) clear();
        folders_.emplace(path, Folder{fd, opened.st_dev, opened.st_ino});
        return fd;
    }

private:
    struct Folder {
        int fd;
        dev_t device;
        ino_t inode;
    };
    static constexpr std::size_t kLimit = 64;

    void clear() {
        for (auto& [path, folder] : folders_) ::close(folder.fd);
        folders_.clear();
    }

    std::unordered_map<std::string, Folder> folders_;
};

int open_in_kernel(const std::string& folder, const std::string& relative) {
    thread_local OpenFolders folders;
    const int dir = folders.get(folder);
    if (dir < 0) return -1;
    open_how how{};
    how.flags = kOpenFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir, relative_or_dot(relative).c_str(), &how, sizeof how));
}

// The real path of `relative` must lie inside the folder's real path.
int open_checked(const std::string& folder, const std::string& relative) {
    char real_folder[PATH_MAX];
    char real_target[PATH_MAX];
    if (!::realpath(folder.c_str(), real_folder)) return -1;
    const std::string target = folder + "/" + relative_or_dot(relative);
    if (!::realpath(target.c_str(), real_target)) return -1;
    const std::string inside(real_folder);
    const std::string found(real_target);
    const bool within = found == inside || (found.starts_with(inside) &&
                                            (inside.ends_with('/') || found[inside.size()] == '/'));
    if (!within) {
        errno = EXDEV;
        return -1;
    }
    return ::open(real_target, kOpenFlags);
}

}  // namespace

int web_open_beneath(const std::string& folder, const std::string& relative) {
    if (!relative.empty() && relative.front() == '/') {
        errno = EXDEV;
        return -1;
    }
    if (use_kernel.load(std::memory_order_relaxed)) {
        const int fd = open_in_kernel(folder, relative);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
        if (errno == ENOSYS) use_kernel.store(false, std::memory_order_relaxed);
    }
    return open_checked(folder, relative);
}

bool web_open_beneath_in_kernel() { return use_kernel.load(std::memory_order_relaxed); }
void web_open_beneath_use_kernel_for_test(bool use) { use_kernel.store(use, std::memory_order_relaxed); }

}  // namespace qv
