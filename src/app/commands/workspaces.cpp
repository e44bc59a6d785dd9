/*
 * Registers folders as workspaces, closes, lists and reads them, and turns the results into JSON
 * for the page. Opening stores a canonical root under a random id; listing and reading look that
 * root up by id, resolve the page's path and reopen it beneath the root, then work from the
 * descriptor. The table in the shared state is touched under its lock, while file work runs
 * without it. Closing a workspace therefore does not stop a listing or read that already has its
 * root.
 */
#include "app/commands/workspaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <boost/json.hpp>

#include "app/commands/command_support.h"
#include "app/commands/file_reading.h"
#include "app/commands/workspace_paths.h"
#include "lang/utf8_valid.h"
#include "lang/white_space.h"
#include "libs/crypto/digests.h"
#include "libs/path/path_text.h"
#include "platform/os_error.h"

namespace qv {

namespace {

// closedir also closes the descriptor given to fdopendir, so a folder must not be closed a second
// time elsewhere.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Appends the entries of the open folder `fd` (at `relative` below the
// root), and those of its sub-folders when `recursive`. Links are never
// followed: each entry is looked at as it is, and sub-folders are opened
// refusing a link in their place.
Result<void> list_workspace_dir(int fd, const std::string& relative, bool recursive,
                                std::vector<WorkspaceEntry>& list) {
    // On success the stream owns `fd`. This function thus takes over the descriptor in every case,
    // closing it itself when fdopendir fails.
    Dir dir(::fdopendir(fd));
    if (!dir) {
        // Saved first because close may change errno.
        const int err = errno;
        ::close(fd);
        return fail("Failed to read workspace directory: " + os_error_text(err));
    }
    for (;;) {
        // readdir answers null both at the end and on an error, and sets errno only for the error.
        // It is cleared on each pass because calls in the loop body may have left a value in it.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return fail("Failed to read workspace directory entry: " + os_error_text(errno));
            return {};
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // `list` is shared by all levels of the recursion, so the limit covers the whole tree.
        // Exactly kWorkspaceListLimit entries still succeed; one more fails the listing instead of
        // cutting it short.
        if (list.size() >= kWorkspaceListLimit)
            return fail("Workspace listing exceeds the " + std::to_string(kWorkspaceListLimit) + "-entry limit");
        struct stat st{};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail("Failed to read workspace directory entry metadata: " + os_error_text(errno));
        const std::string path = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
        // Sockets, pipes and devices are reported as "file" too, with 0 bytes.
        const char* kind = S_ISLNK(st.st_mode) ? "symlink" : S_ISDIR(st.st_mode) ? "directory" : "file";
        // A folder is added before its contents, and siblings stay in the order readdir gives
        // them; nothing is sorted.
        list.push_back({path_to_slash_string(path), kind, S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0});
        if (recursive && S_ISDIR(st.st_mode)) {
            // The entry may have been replaced since fstatat, so the flags make the open fail
            // unless it is still a real folder.
            const int sub = ::openat(::dirfd(dir.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) return fail("Failed to read workspace directory: " + os_error_text(errno));
            // The call takes over `sub`. This level's folder stays open meanwhile, so one
            // descriptor is held per level of depth, and a failure anywhere below ends the whole
            // listing.
            if (auto ok = list_workspace_dir(sub, path, true, list); !ok) return ok;
        }
    }
}

bool is_directory(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<WorkspaceOpenResult> workspace_open(ProductionState& state, std::string_view root_text) {
    if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
    const std::string root(trim_white_space(root_text));
    std::string canonical;
    // The NUL test comes first because realpath would see just the part before it.
    if (root.find('\0') != std::string::npos)
        return fail("Failed to resolve the canonical workspace path: " + os_error_text(EINVAL));
    // A relative root is resolved against the process's working directory.
    if (char* resolved = ::realpath(root.c_str(), nullptr)) {
        canonical = resolved;
        std::free(resolved);
    } else {
        return fail("Failed to resolve the canonical workspace path: " + os_error_text(errno));
    }
    if (!is_directory(canonical)) return fail("Workspace root must be an existing directory");
    auto uuid = random_uuid_hex();
    if (!uuid) return fail(std::move(uuid).error());
    // The page gets the slash form of the root, while the table keeps the canonical path itself,
    // which path_within_root later compares against.
    WorkspaceOpenResult result{"workspace-" + uuid.value(), path_to_slash_string(canonical)};
    // The lock is taken only now, so other users of the state do not wait for the file system
    // calls above.
    auto guard = lock_production_state(state);
    if (!guard) return fail(std::move(guard).error());
    // New entries go to the back, so erasing from the front drops the oldest registrations until
    // there is room; their ids then fail in workspace_root. Opening the same folder twice gives
    // two independent ids.
    auto& table = guard.value()->workspaces;
    while (table.size() >= kWorkspaceLimit) table.erase(table.begin());
    table.push_back({result.workspace_id, std::move(canonical)});
    return result;
}

Result<bool> workspace_close(ProductionState& state, std::string_view workspace_id) {
    if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
    if (auto ok = validate_identifier(workspace_id, "workspace_id"); !ok) return fail(std::move(ok).error());
    auto guard = lock_production_state(state);
    if (!guard) return fail(std::move(guard).error());
    auto& table = guard.value()->workspaces;
    for (auto it = table.begin(); it != table.end(); ++it)
        if (it->id == workspace_id) {
            // Erasing invalidates the iterator, so the loop must be left at once.
            table.erase(it);
            return true;
        }
    // A well-formed id that is not registered is no failure: closing twice answers true, then
    // false.
    return false;
}

Result<std::vector<WorkspaceEntry>> workspace_list(ProductionState& state, std::string_view workspace_id,
                                                   std::string_view relative, bool recursive) {
    if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
    auto root = workspace_root(state, workspace_id);
    if (!root) return fail(std::move(root).error());
    auto target = resolve_workspace_path(root.value(), relative, true);
    if (!target) return fail(std::move(target).error());
    if (!is_directory(target->path)) return fail("Workspace listing target is not a directory");
    // Taken from the resolved path, so listing a link to the folder "real" gives entries named
    // "real/...", not names under the link.
    auto below = workspace_relative_text(root.value(), target->path);
    if (!below) return fail(std::move(below).error());
    auto fd = open_in_workspace(root.value(), below.value(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW,
                                "Failed to read workspace directory: ");
    if (!fd) return fail(std::move(fd).error());
    std::vector<WorkspaceEntry> list;
    // release() hands the descriptor to the listing, which closes it on success and failure alike;
    // keeping it in `fd` as well would close it twice. Entries gathered before a failure are
    // dropped.
    if (auto ok = list_workspace_dir(fd->release(), below.value(), recursive, list); !ok) return fail(std::move(ok).error());
    return list;
}

Result<WorkspaceReadResult> workspace_read(ProductionState& state, std::string_view workspace_id,
                                           std::string_view relative, std::uint64_t max_bytes) {
    if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
    auto root = workspace_root(state, workspace_id);
    if (!root) return fail(std::move(root).error());
    auto target = resolve_workspace_path(root.value(), relative, true);
    if (!target) return fail(std::move(target).error());
    struct stat st{};
    // This check goes by path and the file may be swapped before it is opened, so the type is
    // tested again on the descriptor below.
    if (::stat(target->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("Workspace read target is not a file");
    // A request for 0 bytes becomes a limit of 1, and one above kWorkspaceReadLimit is cut down to
    // it.
    const std::uint64_t limit = max_bytes == 0 ? 1 : std::min(max_bytes, kWorkspaceReadLimit);
    auto below = workspace_relative_text(root.value(), target->path);
    if (!below) return fail(std::move(below).error());
    // O_NONBLOCK keeps the open from waiting for a writer if a pipe has taken the file's place;
    // the fstat check then refuses it.
    auto fd = open_in_workspace(root.value(), below.value(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK,
                                "Failed to read workspace file: ");
    if (!fd) return fail(std::move(fd).error());
    if (::fstat(fd->get(), &st) != 0) return fail("Failed to read file metadata: " + os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("Workspace read target is not a file");
    const std::string too_large = "File exceeds the " + std::to_string(limit) + "-byte read limit";
    // Refuses an oversized file before any of it is read.
    if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(too_large);
    auto content = read_whole_file(fd->get(), limit);
    if (!content) return fail("Failed to read workspace file: " + content.error());
    // The file may have grown since fstat, so the bytes actually read are measured too.
    if (content->size() > limit) return fail(too_large);
    // The content is sent as a JSON string, which has to be valid Unicode; other files are
    // refused, not converted.
    if (!utf8_is_valid(content.value())) return fail("Workspace file is not UTF-8 text");
    // Hashed over exactly the bytes returned, so the page can hand it back as `expected_sha256`
    // when it writes.
    auto sha = sha_hex(ShaKind::Sha256, content.value());
    if (!sha) return fail(std::move(sha).error());
    WorkspaceReadResult result;
    result.path = std::move(below.value());
    // The size must be taken before the content is moved out on the next line.
    result.bytes = content->size();
    result.content = std::move(content.value());
    result.sha256 = std::move(sha.value());
    return result;
}

boost::json::value to_json(const WorkspaceOpenResult& result) {
    return boost::json::object{{"workspace_id", result.workspace_id}, {"root", result.root}};
}

boost::json::value to_json(const std::vector<WorkspaceEntry>& entries) {
    boost::json::array out;
    out.reserve(entries.size());
    for (const WorkspaceEntry& e : entries) out.push_back(boost::json::object{{"path", e.path}, {"kind", e.kind}, {"bytes", e.bytes}});
    return out;
}

boost::json::value to_json(const WorkspaceReadResult& result) {
    return boost::json::object{
        {"path", result.path}, {"content", result.content}, {"bytes", result.bytes}, {"sha256", result.sha256}};
}

boost::json::value to_json(const WorkspaceWriteResult& result) {
    boost::json::object out{{"path", result.path}, {"bytes", result.bytes}, {"sha256", result.sha256}};
    // The key is present in either case, with null when the write replaced no file.
    out["previous_sha256"] = result.previous_sha256 ? boost::json::value(*result.previous_sha256) : boost::json::value();
    return out;
}

}  // namespace qv
