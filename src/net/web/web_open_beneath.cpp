#include "net/web/web_open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv {
namespace {

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Cleared once the kernel answers that it has no openat2 (older kernels,
// or a sandbox that refuses the call).
std::atomic<bool> use_kernel{true};

std::string relative_or_dot(const std::string& relative) { return relative.empty() ? "." : relative; }

// A served folder's descriptor, closed with its last holder.
struct OpenFolder {
    OpenFolder(int f, dev_t d, ino_t i) noexcept : fd(f), device(d), inode(i) {}
    ~OpenFolder() { ::close(fd); }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    bool names(const struct stat& st) const noexcept { return device == st.st_dev && inode == st.st_ino; }
    const int fd;
    const dev_t device;
    const ino_t inode;
};
using FolderEntry = std::shared_ptr<const OpenFolder>;
constexpr std::size_t kFolderLimit = 64;

// A served folder stays open as long as its path still names the same
// folder: a folder replaced under its name (a release swapped in by a link)
// is opened anew. One descriptor per folder for the process, whichever
// threads serve it, so that what the server holds open does not grow with
// its threads.
class SharedFolders {
public:
    // The entry for `path` as `st` shows it, opened when there is none (or
    // -1 with errno set).
    FolderEntry get(const std::string& path, const struct stat& st) {
        std::lock_guard lock(mutex_);
        if (const auto found = folders_.find(path); found != folders_.end() && found->second->names(st))
            return found->second;
        const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        // Kept under what was opened: had the folder been swapped since the
        // stat, the next request sees the difference and opens it again.
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) opened = st;
        auto entry = std::make_shared<const OpenFolder>(fd, opened.st_dev, opened.st_ino);
        if (folders_.size() >= kFolderLimit) folders_.clear();
        folders_[path] = entry;
        return entry;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, FolderEntry> folders_;
};

SharedFolders& shared_folders() {
    // Never freed: threads ending with the process still hold entries.
    static auto* folders = new SharedFolders();
    return *folders;
}

// Each thread keeps the entries it used, so that a request takes no lock.
class ThreadFolders {
public:
    // A descriptor the entries keep (not to be closed), or -1 with errno set.
    int get(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return -1;
        if (const auto found = folders_.find(path); found != folders_.end()) {
            if (found->second.entry->names(st)) return found->second.entry->fd;
            folders_.erase(found);
        }
        FolderEntry entry = shared_folders().get(path, st);
        if (!entry) return -1;
        if (folders_.size() >= kFolderLimit) folders_.clear();
        const int fd = entry->fd;
        folders_.emplace(path, Known{std::move(entry), true});
        return fd;
    }

    // Whether the folder was not found reached through a symbolic link
    // since it was last found changed, and so is worth opening files in by
    // name.
    bool plain(const std::string& path) const {
        const auto found = folders_.find(path);
        return found == folders_.end() || found->second.plain;
    }
    void not_plain(const std::string& path) {
        if (const auto found = folders_.find(path); found != folders_.end()) found->second.plain = false;
    }

private:
    struct Known {
        FolderEntry entry;
        bool plain;
    };
    std::unordered_map<std::string, Known> folders_;
};

// Whether a segment of `relative` is "..".
bool climbs(std::string_view relative) {
    for (std::size_t at = 0; at <= relative.size();) {
        const std::size_t end = std::min(relative.find('/', at), relative.size());
        if (relative.substr(at, end - at) == "..") return true;
        at = end + 1;
    }
    return false;
}

int open_at(int dir, const char* path, std::uint64_t resolve) {
    open_how how{};
    how.flags = kOpenFlags;
    how.resolve = resolve;
    return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
}

int open_in_kernel(const std::string& folder, const std::string& relative) {
    thread_local ThreadFolders folders;
    // A path with no link anywhere in it and no ".." below the folder
    // cannot lead out of the folder it names now: one call opens it, where
    // beneath the held descriptor the folder's path must first be looked
    // at to see that it still names that folder.
    const bool by_name = folders.plain(folder) && !climbs(relative);
    if (by_name) {
        const std::string whole = folder + "/" + relative_or_dot(relative);
        const int fd = open_at(AT_FDCWD, whole.c_str(), RESOLVE_NO_SYMLINKS);
        if (fd >= 0 || errno != ELOOP) return fd;
    }
    const int dir = folders.get(folder);
    if (dir < 0) return -1;
    if (by_name) folders.not_plain(folder);
    return open_at(dir, relative_or_dot(relative).c_str(), RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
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
