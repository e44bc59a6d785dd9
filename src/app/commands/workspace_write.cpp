// The workspace write: the new content goes to a temporary file beside the
// target and is renamed over it, after checking (when the page asks) that
// the file is still the one the page read, once before writing and again
// just before the rename. All file work happens through the target's folder
// opened beneath the workspace root, so a link swapped in anywhere on the
// way cannot redirect it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/commands/atomic_write.h"
#include "app/commands/command_support.h"
#include "app/commands/file_reading.h"
#include "app/commands/workspace_paths.h"
#include "app/commands/workspaces.h"
#include "libs/crypto/digests.h"
#include "libs/path/path_text.h"
#include "platform/os_error.h"

namespace qv {

namespace {

struct CurrentFile {
    std::optional<std::string> sha256;  // none when there is no file
    mode_t mode = 0;
};

// The target as it is now in its folder, never through a link. A link in
// its place counts as no file (the rename replaces the link itself), except
// where the target was found as a file, when it was swapped in. The re-check
// (`must_exist`) needs the file.
Result<CurrentFile> current_file(int dir_fd, const std::string& name, bool was_file, bool must_exist,
                                 std::string_view label) {
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (!must_exist && (errno == ENOENT || (errno == ELOOP && !was_file))) return CurrentFile{};
        if (errno == ELOOP) return fail(std::string(kWorkspaceEscapes));
        return fail(std::string(label) + os_error_text(errno));
    }
    const UniqueFd file(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(std::string(label) + os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(std::string(label) + os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    auto bytes = read_whole_file(fd);
    if (!bytes) return fail(std::string(label) + bytes.error());
    auto sha = sha_hex(ShaKind::Sha256, bytes.value());
    if (!sha) return fail(std::string(label) + sha.error());
    return CurrentFile{std::move(sha.value()), st.st_mode & 0777};
}

}  // namespace

Result<WorkspaceWriteResult> workspace_atomic_write(ProductionState& state, std::string_view workspace_id,
                                                    std::string_view relative, std::string_view content,
                                                    const std::optional<std::string>& expected_sha256,
                                                    const WorkspaceWriteHooks* hooks) {
    if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
    auto root = workspace_root(state, workspace_id);
    if (!root) return fail(std::move(root).error());
    auto target = resolve_workspace_path(root.value(), relative, false);
    if (!target) return fail(std::move(target).error());
    struct stat st{};
    if (target->exists && ::stat(target->path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fail("Atomic write target cannot be a directory");
    std::optional<std::string> expected;
    if (expected_sha256) {
        if (!is_sha256_hex(*expected_sha256)) return fail("expected_sha256 must be 64 hexadecimal characters");
        expected = hex_lowercase(*expected_sha256);
    }
    const auto parent = path_parent(target->path);
    const auto name_view = path_file_name(target->path);
    if (!parent || parent->empty() || !name_view) return fail("Atomic write target has no parent directory");
    if (::stat(std::string(*parent).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail("Parent directory of the atomic write target does not exist");
    auto parent_below = workspace_relative_text(root.value(), *parent);
    auto target_below = workspace_relative_text(root.value(), target->path);
    if (!parent_below) return fail(std::move(parent_below).error());
    if (!target_below) return fail(std::move(target_below).error());
    auto dir = open_in_workspace(root.value(), parent_below.value(), O_RDONLY | O_DIRECTORY,
                                 "Failed to create same-directory temporary file: ");
    if (!dir) return fail(std::move(dir).error());
    const std::string name(*name_view);

    auto previous = current_file(dir->get(), name, target->exists, false, "Failed to read the previous file: ");
    if (!previous) return fail(std::move(previous).error());
    if (expected && previous->sha256 != expected)
        return fail("Atomic write conflict: current SHA-256 does not match expected_sha256");

    auto temporary = atomic_temporary_name();
    if (!temporary) return fail("Failed to create same-directory temporary file: " + temporary.error());
    // A replaced file keeps its mode; a new one gets 0666 less the umask.
    const mode_t mode = previous->sha256 ? previous->mode : 0666;
    const UniqueFd file(
        ::openat(dir->get(), temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) return fail("Failed to create same-directory temporary file: " + os_error_text(errno));
    Result<void> done;
    if (previous->sha256 && ::fchmod(file.get(), mode) != 0)
        done = fail("Failed to create same-directory temporary file: " + os_error_text(errno));
    if (done) done = write_temporary(file.get(), content);
    if (done && expected) {
        if (hooks && hooks->before_recheck) hooks->before_recheck();
        auto now = current_file(dir->get(), name, true, true, "Pre-replacement verification failed: ");
        if (!now)
            done = fail(std::move(now).error());
        else if (now->sha256 != expected)
            done = fail("Atomic write conflict: file was modified externally during the write");
    }
    if (done) done = atomic_replace_at(dir->get(), temporary.value(), name);
    if (!done) {
        ::unlinkat(dir->get(), temporary->c_str(), 0);
        return fail(std::move(done).error());
    }
    auto sha = sha_hex(ShaKind::Sha256, content);
    if (!sha) return fail(std::move(sha).error());
    WorkspaceWriteResult result;
    result.path = std::move(target_below.value());
    result.bytes = content.size();
    result.sha256 = std::move(sha.value());
    result.previous_sha256 = std::move(previous->sha256);
    return result;
}

}  // namespace qv
