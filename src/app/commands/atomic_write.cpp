/*
 * Replaces a file's content by way of a temporary sibling. The target path is split into folder
 * and name, missing folders are made, and one descriptor for that folder then serves creation,
 * rename and removal of the temporary. Each step runs only if the one before it succeeded, because
 * the bytes must be on disk before the rename exposes them under the target's name.
 */
#include "app/commands/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/commands/production_state.h"
#include "libs/fs/fs_support.h"
#include "libs/path/path_text.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace qv {

Result<std::string> atomic_temporary_name() {
    auto uuid = random_uuid_hex();
    if (!uuid) return uuid;
    return ".qv-production-" + std::to_string(::getpid()) + "-" + uuid.value() + ".tmp";
}

// Recurses upward until an existing folder is found, then creates on the way back: with only /a
// present, /a/b/c makes /a/b first, then /a/b/c. An existing non-folder gives EEXIST.
int create_private_folders(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
    if (errno != ENOENT) return errno;
    if (auto parent = path_parent(path); parent && !parent->empty())
        if (const int err = create_private_folders(std::string(*parent)); err != 0) return err;
    if (::mkdir(path.c_str(), 0700) == 0) return 0;
    // Made meanwhile by another writer: fine when it is a folder.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return errno;
}

Result<void> write_temporary(int fd, std::string_view bytes) {
    if (auto ok = fs_support::write_all(fd, bytes); !ok) return fail("Failed to write temporary file: " + ok.error());
    if (::fsync(fd) != 0) return fail("Failed to flush temporary file: " + os_error_text(errno));
    return {};
}

Result<void> atomic_replace_at(int dir_fd, const std::string& temporary, const std::string& target) {
    if (::renameat(dir_fd, temporary.c_str(), dir_fd, target.c_str()) != 0 || ::fsync(dir_fd) != 0)
        return fail("Atomic replacement failed: " + os_error_text(errno));
    return {};
}

Result<void> atomic_write_file(const std::string& target, std::string_view bytes) {
    const auto parent_text = path_parent(target);
    const auto name = path_file_name(target);
    if (!parent_text || !name) return fail("Atomic write target has no parent directory");
    // A bare name such as "app.json" has an empty parent, which means the current folder.
    const std::string parent = parent_text->empty() ? std::string(".") : std::string(*parent_text);
    if (const int err = create_private_folders(parent); err != 0)
        return fail("Failed to create atomic write directory: " + os_error_text(err));
    auto temporary = atomic_temporary_name();
    if (!temporary) return fail("Failed to create temporary file: " + temporary.error());
    const UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail("Failed to create temporary file: " + os_error_text(errno));
    // O_EXCL refuses a name that already exists, so a file or link placed there is never opened or
    // truncated.
    const UniqueFd file(::openat(dir.get(), temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return fail("Failed to create temporary file: " + os_error_text(errno));
    Result<void> done;
    // The mode given to openat is reduced by the process umask; fchmod sets exactly 0600.
    if (::fchmod(file.get(), 0600) != 0) done = fail("Failed to create temporary file: " + os_error_text(errno));
    if (done) done = write_temporary(file.get(), bytes);
    if (done) done = atomic_replace_at(dir.get(), temporary.value(), std::string(*name));
    if (!done) ::unlinkat(dir.get(), temporary->c_str(), 0);
    return done;
}

}  // namespace qv
