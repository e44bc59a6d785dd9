#include "platform/folder_watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/thread_name.h"
#include "platform/unique_fd.h"

namespace qv {

namespace {

constexpr std::uint32_t kEventMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string child_path(const std::string& folder, const char* name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

bool is_within(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

// A folder entry that is a folder itself; links are not followed.
bool entry_is_folder(const std::string& folder, const dirent& entry) {
    if (entry.d_type == DT_DIR) return true;
    if (entry.d_type != DT_UNKNOWN) return false;
    struct stat info {};
    return ::lstat(child_path(folder, entry.d_name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

struct FolderWatcher::Impl {
    struct Watched {
        std::string path;
        bool recursive = false;
        bool root = false;
    };

    Handler handler;
    UniqueFd inotify;
    UniqueFd wake;
    std::mutex mutex;                 // guards `watched`
    std::map<int, Watched> watched;   // by watch descriptor
    std::thread thread;
    bool orphaned = false;  // set on the watcher's own thread when it must free itself

    // Adds watches for `path` and, when recursive, the folders beneath it.
    // With `report` the items found beneath it are reported as created:
    // they appeared before the new folder's watch could see them.
    int add_tree(const std::string& path, bool recursive, bool root, std::vector<int>* added,
                 std::vector<FolderChange>* report) {
        const std::uint32_t mask = kEventMask | (root ? 0 : IN_DONT_FOLLOW);
        const int wd = ::inotify_add_watch(inotify.get(), path.c_str(), mask);
        if (wd < 0) return errno;
        watched[wd] = Watched{path, recursive, root};
        if (added) added->push_back(wd);
        if (!recursive && !report) return 0;
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return root ? errno : 0;  // a folder gone or closed to us since: its watch says so
        std::vector<std::string> folders;
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            const bool folder = entry_is_folder(path, *entry);
            if (report) report->push_back({FolderChangeKind::Create, folder, {child_path(path, entry->d_name)}, 0});
            if (folder && recursive) folders.push_back(child_path(path, entry->d_name));
        }
        ::closedir(dir);
        for (const std::string& folder : folders) {
            const int error = add_tree(folder, true, false, added, report);
            // A folder that went away or that we may not read is skipped; running
            // out of watches is not.
            if (error == ENOSPC || error == ENOMEM) return error;
        }
        return 0;
    }

    // Folders moved away within one batch of events, by the move's cookie:
    // a folder that arrives under the same cookie is one moved inside the
    // watch, and keeps its watches under the new name.
    std::map<std::uint32_t, std::string> moved_away;

    void repath_tree(const std::string& from, const std::string& to) {
        for (auto& [wd, where] : watched)
            if (!where.root && is_within(where.path, from)) where.path = to + where.path.substr(from.size());
    }

    // Folders moved out of the watch take their watches with them.
    void drop_moved_away() {
        for (const auto& [cookie, path] : moved_away) drop_tree(path);
        moved_away.clear();
    }

    void drop_tree(const std::string& path) {
        for (auto it = watched.begin(); it != watched.end();) {
            if (!it->second.root && is_within(it->second.path, path)) {
                ::inotify_rm_watch(inotify.get(), it->first);
                it = watched.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Turns one kernel event into its reports (none for the events that
    // another event of the same change already reports).
    void translate(const inotify_event& event, std::vector<FolderChange>& out) {
        if (event.mask & IN_Q_OVERFLOW) {
            out.push_back({FolderChangeKind::Error, false, {}, ENOBUFS});
            return;
        }
        auto it = watched.find(event.wd);
        if (it == watched.end()) return;
        if (event.mask & IN_IGNORED) {
            watched.erase(it);
            return;
        }
        const Watched where = it->second;
        const bool folder = (event.mask & IN_ISDIR) != 0;
        if (event.len == 0 || event.name[0] == '\0') {
            // The watched folder itself; a folder beneath the root is reported
            // by its parent's watch.
            if (!where.root) return;
            if (event.mask & IN_DELETE_SELF)
                out.push_back({FolderChangeKind::Remove, true, {where.path}, 0});
            else if (event.mask & IN_MOVE_SELF)
                out.push_back({FolderChangeKind::RenameFrom, true, {where.path}, 0});
            else if (event.mask & (IN_MODIFY | IN_ATTRIB))
                out.push_back({FolderChangeKind::Modify, true, {where.path}, 0});
            return;
        }
        const std::string path = child_path(where.path, event.name);
        if (event.mask & IN_CREATE) {
            out.push_back({FolderChangeKind::Create, folder, {path}, 0});
            if (folder && where.recursive) add_new_folder(path, out, true);
        } else if (event.mask & IN_MOVED_TO) {
            out.push_back({FolderChangeKind::RenameTo, folder, {path}, 0});
            if (folder && where.recursive) {
                if (auto from = moved_away.find(event.cookie); from != moved_away.end()) {
                    repath_tree(from->second, path);
                    moved_away.erase(from);
                } else {
                    add_new_folder(path, out, false);
                }
            }
        } else if (event.mask & IN_MOVED_FROM) {
            out.push_back({FolderChangeKind::RenameFrom, folder, {path}, 0});
            if (folder && where.recursive) moved_away[event.cookie] = path;
        } else if (event.mask & IN_DELETE) {
            out.push_back({FolderChangeKind::Remove, folder, {path}, 0});
        } else if (event.mask & (IN_MODIFY | IN_ATTRIB)) {
            out.push_back({FolderChangeKind::Modify, folder, {path}, 0});
        }
    }

    void add_new_folder(const std::string& path, std::vector<FolderChange>& out, bool report_contents) {
        const int error = add_tree(path, true, false, nullptr, report_contents ? &out : nullptr);
        if (error == ENOSPC || error == ENOMEM) out.push_back({FolderChangeKind::Error, false, {}, error});
    }

    void run() {
        set_current_thread_name("qv-folder-watch");
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            const ssize_t length = ::read(inotify.get(), buffer, sizeof buffer);
            if (length < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return;
            }
            std::vector<FolderChange> reports;
            {
                std::lock_guard lock(mutex);
                for (ssize_t at = 0; at < length;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    translate(*event, reports);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
                drop_moved_away();
            }
            for (const FolderChange& report : reports) handler(report);
        }
    }
};

FolderWatcher::FolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

int FolderWatcher::create(Handler handler, std::unique_ptr<FolderWatcher>& out) {
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    impl->inotify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!impl->inotify) return errno;
    impl->wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!impl->wake) return errno;
    Impl* raw = impl.get();
    try {
        impl->thread = std::thread([raw] {
            raw->run();
            if (raw->orphaned) delete raw;
        });
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    out.reset(new FolderWatcher(std::move(impl)));
    return 0;
}

FolderWatcher::~FolderWatcher() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(impl_->wake.get(), &one, sizeof one);
    // A handler that drops the last hold of its own watcher cannot wait for itself.
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
        impl_->thread.detach();
        impl_->orphaned = true;
        impl_.release();  // freed by the thread, which ends at the wake-up
        return;
    }
    impl_->thread.join();
}

int FolderWatcher::watch(const std::string& path, bool recursive) {
    const std::string root = without_trailing_slashes(path);
    std::lock_guard lock(impl_->mutex);
    std::vector<int> added;
    const int error = impl_->add_tree(root, recursive, true, &added, nullptr);
    if (error != 0)
        for (int wd : added) {
            ::inotify_rm_watch(impl_->inotify.get(), wd);
            impl_->watched.erase(wd);
        }
    return error;
}

}  // namespace qv
