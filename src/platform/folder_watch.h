// Watching a folder for changes with inotify: one inotify instance and one
// thread per watcher, every kernel event handed on as one report, in the
// order the kernel gave them. A recursive watch also watches each folder
// that appears inside it later (created or moved in), and reports what such
// a folder already held when its watch was added.
//
// Failures are errno values (0 is success); os_error_text gives their text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv {

enum class FolderChangeKind : std::uint8_t {
    Create,
    Modify,      // content or metadata
    Remove,
    RenameFrom,  // the old name of a move
    RenameTo,    // the new name of a move
    Error,       // the watcher lost events or could not watch a new folder
};

struct FolderChange {
    FolderChangeKind kind = FolderChangeKind::Modify;
    bool is_folder = false;
    // The changed item, joined to the path the watch was started with; none
    // for an error.
    std::vector<std::string> paths;
    int error = 0;  // the errno of an Error report (ENOBUFS: events were lost)
};

class FolderWatcher {
public:
    // Called on the watcher's own thread, one report at a time.
    using Handler = std::function<void(const FolderChange&)>;

    // Makes the inotify instance; the thread starts with the first watch.
    static int create(Handler handler, std::unique_ptr<FolderWatcher>& out);
    ~FolderWatcher();  // stops the thread: no report comes after it returns
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // Watches the folder `path` (a link to a folder is followed), and with
    // `recursive` every folder beneath it (links inside are not followed).
    int watch(const std::string& path, bool recursive);

private:
    struct Impl;
    explicit FolderWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv
