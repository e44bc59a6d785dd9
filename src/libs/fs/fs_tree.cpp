// Changing and listing the tree: rename, move, delete, create_dir, list.
#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "libs/fs/fs_internal.h"
#include "libs/fs/fs_module.h"
#include "libs/fs/fs_support.h"
#include "libs/path/path_text.h"

namespace qv::fs_methods {
namespace {

using namespace fs_support;

// For instance "Failed to move `a.txt`: " followed by the detail.
std::string failure(std::string_view prefix, std::string_view path, std::string_view detail) {
    return std::string(prefix) + " `" + shown(path) + "`: " + std::string(detail);
}

// The resolved path argument (the dispatcher has put it in place).
std::string path_argument(const Args& args) { return args.empty() ? std::string() : value_to_string(args[0]); }

// Both paths are converted before the call, so a refused name changes nothing on disk. An existing
// target file is replaced, and a target on another file system is an error, as rename does not
// copy.
Result<void> rename_path(std::string_view from, std::string_view to) {
    auto a = c_path(from);
    if (!a) return fail(std::move(a).error());
    auto b = c_path(to);
    if (!b) return fail(std::move(b).error());
    if (::rename(a->c_str(), b->c_str()) != 0) return fail(last_os_error());
    return {};
}

// Removes `name` in the folder `parent` and, when it is a folder (never
// followed through a link), everything in it first.
Result<void> remove_tree_at(int parent, const char* name) {
    // O_DIRECTORY and O_NOFOLLOW let only a real folder open. A plain file or a link fails with
    // ENOTDIR or ELOOP, and then the name itself is unlinked; other errors are passed on.
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOTDIR && errno != ELOOP) return fail(last_os_error());
        if (::unlinkat(parent, name, 0) != 0) return fail(last_os_error());
        return {};
    }
    DirStream dir(::fdopendir(fd));
    if (!dir) {
        // A failed fdopendir leaves `fd` with this function, so it is closed here, with errno
        // saved first. After success the stream owns it and DirStream closes it.
        const int error = errno;
        ::close(fd);
        return fail(os_error_text(error));
    }
    int error = 0;
    while (const dirent* entry = dir.next(error)) {
        // Children are named relative to the open folder, so no path is built. Each level keeps
        // its stream open while its children go, so one descriptor is held per level of depth.
        const int at = ::dirfd(dir.get());
        // Some file systems report no type; the recursive call finds it out by trying to open the
        // entry as a folder.
        if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
            if (auto ok = remove_tree_at(at, entry->d_name); !ok) return ok;
        } else if (::unlinkat(at, entry->d_name, 0) != 0) {
            return fail(last_os_error());
        }
    }
    // The loop also ends on a failed read, so this comes before removing the folder. Entries
    // already removed stay removed.
    if (error != 0) return fail(os_error_text(error));
    // Last, because a folder must be empty to be removed.
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return fail(last_os_error());
    return {};
}

}  // namespace

Result<Value> rename(std::string_view path, const Args& args) {
    const std::string target = path_argument(args);
    if (auto ok = rename_path(path, target); !ok) return fail(failure("Failed to rename", path, ok.error()));
    return fs_value(target);
}

Result<Value> move(std::string_view path, const Args& args) {
    // Found before anything is created, so a path without a file name leaves no folder behind.
    // Moving "a/b.txt" into "c" gives "c/b.txt".
    const auto name = path_file_name(path);
    if (!name) return fail("move() could not determine the file name");
    const std::string dir = path_argument(args);
    const std::string destination = joined(dir, *name);
    // rename makes no parents, so the folder comes first; it remains if the rename then fails.
    if (auto ok = create_dir_all(dir); !ok) return fail("Creating directory `" + shown(dir) + "` failed: " + ok.error());
    if (auto ok = rename_path(path, destination); !ok) return fail(failure("Failed to move", path, ok.error()));
    return fs_value(destination);
}

Result<Value> copy(std::string_view path, const Args& args) {
    if (auto ok = fs_copy_recursive(path, path_argument(args)); !ok) return fail(std::move(ok).error());
    return Value::boolean(true);
}

// is_dir follows links, so a link to a folder also goes to remove_tree_at, which unlinks the link
// and leaves the folder behind it alone.
Result<Value> remove(std::string_view path) {
    Result<void> done;
    auto c = c_path(path);
    if (!c) done = fail(std::move(c).error());
    else if (is_dir(path)) done = remove_tree_at(AT_FDCWD, c->c_str());
    else if (::unlink(c->c_str()) != 0) done = fail(last_os_error());
    if (!done) return fail(failure("Failed to remove", path, done.error()));
    return Value::boolean(true);
}

Result<Value> create_dir(std::string_view path) {
    if (auto ok = create_dir_all(path); !ok) return fail("Creating directory `" + shown(path) + "` failed: " + ok.error());
    return Value::boolean(true);
}

Result<Value> list(std::string_view path) {
    auto c = c_path(path);
    if (!c) return fail(failure("Failed to read directory", path, c.error()));
    DirStream dir(::opendir(c->c_str()));
    if (!dir) return fail(failure("Failed to read directory", path, last_os_error()));
    // Entries keep the order of readdir, which is not sorted, and carry `path` in front of their
    // name. A read error discards the entries collected so far.
    std::vector<Value> entries;
    int error = 0;
    while (const dirent* entry = dir.next(error)) entries.push_back(fs_value(joined(path, entry->d_name)));
    if (error != 0) return fail("Failed to read directory entry: " + os_error_text(error));
    return value_array_from(std::move(entries));
}

}  // namespace qv::fs_methods
