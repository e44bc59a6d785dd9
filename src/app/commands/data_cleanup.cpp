/*
 * Clears the application's own data folders in two steps. The first call counts what is there and
 * leaves a ticket with a random token in the shared production state; the second takes that
 * ticket, checks it, counts again and removes the folders. Both take their folder list from
 * cleanup_categories and pass each path through the same boundary check. Counting and removing
 * walk the trees through open folder descriptors and do not follow links below the starting
 * folder. The lock on the state is held just to put the ticket in or take it out, not during the
 * disk work.
 */
#include "app/commands/data_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>

#include <boost/json.hpp>

#include "app/commands/command_support.h"
#include "libs/path/path_text.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace qv {

namespace {

// unique_ptr does not call its deleter for a null pointer, so closedir gets only streams that were
// opened.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

void add_saturating(std::uint64_t& total, std::uint64_t n) {
    // Compares against the room left instead of adding first, since the sum itself could wrap.
    // With `total` 5 below the maximum and `n` 10, 10 > 5 holds and the result stays at the
    // maximum.
    total = n > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max() : total + n;
}

void add_stats(TreeStats& total, const TreeStats& part) {
    add_saturating(total.files, part.files);
    add_saturating(total.bytes, part.bytes);
}

// The entries of the open folder `fd` (taken over), counted without
// following any link.
Result<TreeStats> folder_stats(int fd) {
    // On success the stream owns `fd` and closes it. On failure it does not, so the branch below
    // closes it by hand, after saving errno, which close may change.
    Dir dir(::fdopendir(fd));
    if (!dir) {
        const int err = errno;
        ::close(fd);
        return fail("Failed to read cleanup directory: " + os_error_text(err));
    }
    TreeStats total;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Clearing it before each call is what tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return fail("Failed to read cleanup directory entry: " + os_error_text(errno));
            return total;
        }
        const std::string_view name = entry->d_name;
        // Following "." or ".." would walk the same folder again without end, or climb out of the
        // tree.
        if (name == "." || name == "..") continue;
        struct stat st{};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail("Failed to read cleanup directory entry: " + os_error_text(errno));
        if (S_ISLNK(st.st_mode)) return fail("Application data cleanup tree cannot contain symbolic links or junctions");
        if (S_ISDIR(st.st_mode)) {
            // Opened relative to the folder already held, and with O_NOFOLLOW: if the entry was
            // replaced by a link since fstatat looked at it, the open fails instead of leaving the
            // tree.
            const int sub = ::openat(::dirfd(dir.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) return fail("Failed to read cleanup directory: " + os_error_text(errno));
            // The call takes over `sub`. Each level keeps its own folder open while the deeper one
            // is read, so a tree uses one descriptor per level.
            auto part = folder_stats(sub);
            if (!part) return part;
            add_stats(total, part.value());
        } else {
            // Anything that is not a folder counts as one file of its own size, and folders add
            // nothing themselves. A folder with a 10-byte file and a subfolder with a 5-byte file
            // gives 2 files and 15 bytes.
            add_stats(total, {1, static_cast<std::uint64_t>(st.st_size)});
        }
    }
}

// Removes `name` in the folder `parent` with everything below it; a link
// met on the way is removed itself, never followed. The system's error
// number on failure.
int remove_tree_at(int parent, const char* name) {
    struct stat st{};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    // Files and links end here. The check did not follow links, so a link to a folder is unlinked
    // as an entry and its target stays.
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name, 0) == 0 ? 0 : errno;
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    {
        Dir dir(::fdopendir(fd));
        if (!dir) {
            const int err = errno;
            ::close(fd);
            return err;
        }
        for (;;) {
            // Cleared on every round, because the removals below may leave an old error number
            // behind.
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (!entry) {
                // The value is read before `dir` is destroyed, so closedir cannot replace it.
                if (errno != 0) return errno;
                break;
            }
            const std::string_view entry_name = entry->d_name;
            if (entry_name == "." || entry_name == "..") continue;
            // Stops at the first failure; what was removed before it stays removed.
            if (const int err = remove_tree_at(::dirfd(dir.get()), entry->d_name); err != 0) return err;
        }
    }
    // AT_REMOVEDIR needs an empty folder, so this comes after the loop. The stream was closed at
    // the end of the block above.
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

Result<std::string> checked_data_name(const AppDataName& app_data_name) {
    if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
    auto name = app_data_name();
    if (!name) return fail(std::move(name).error());
    return validate_app_data_name(name.value());
}

TreeStats totals_of(const std::vector<CleanupCategory>& categories) {
    TreeStats total;
    for (const CleanupCategory& c : categories) add_stats(total, {c.files, c.bytes});
    return total;
}

}  // namespace

// Passes only a target directly inside the root, by comparing the parent's components one by one.
// For the root "/a/b", "/a/b/cache" passes; "/a/b/c/d" is too deep and "/a/b2/cache" differs in a
// name, though a plain prefix comparison would accept both. It works on the text alone and does
// not look at the disk.
Result<void> check_cleanup_boundary(std::string_view data_root, std::string_view target) {
    const auto parent = path_parent(target);
    const auto root_parts = path_components(data_root);
    const auto parent_parts = parent ? path_components(*parent) : std::vector<PathTextComponent>{};
    bool same = parent && root_parts.size() == parent_parts.size();
    for (std::size_t i = 0; same && i < root_parts.size(); ++i)
        same = root_parts[i].part == parent_parts[i].part && root_parts[i].text == parent_parts[i].text;
    if (!same || !path_file_name(target)) return fail("Data cleanup target crosses the application-owned directory boundary");
    return {};
}

Result<TreeStats> cleanup_tree_stats(const std::string& path) {
    struct stat st{};
    // A category folder that does not exist yet counts as zero files and is no error.
    if (::stat(path.c_str(), &st) != 0) return TreeStats{};
    // stat followed a link if there was one, so the path is looked at again without following, to
    // refuse a link in place of the folder.
    if (::lstat(path.c_str(), &st) != 0) return fail("Failed to read cleanup directory: " + os_error_text(errno));
    if (S_ISLNK(st.st_mode)) return fail("Application data cleanup directory cannot be a symbolic link or junction");
    if (!S_ISDIR(st.st_mode)) return TreeStats{1, static_cast<std::uint64_t>(st.st_size)};
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail("Failed to read cleanup directory: " + os_error_text(errno));
    return folder_stats(fd);
}

Result<std::vector<CleanupCategory>> scan_cleanup_categories(std::string_view data_root) {
    std::vector<CleanupCategory> out;
    for (const CleanupCategoryFolder& category : cleanup_categories(data_root)) {
        // One refused or unreadable category fails the whole scan, so callers get either every
        // category or none.
        if (auto ok = check_cleanup_boundary(data_root, category.path); !ok) return fail(std::move(ok).error());
        auto stats = cleanup_tree_stats(category.path);
        if (!stats) return fail(std::move(stats).error());
        out.push_back({std::string(category.name), stats->files, stats->bytes});
    }
    return out;
}

Result<CleanupPreview> data_cleanup_prepare(ProductionState& state, const AppDataName& app_data_name) {
    auto name = checked_data_name(app_data_name);
    if (!name) return fail(std::move(name).error());
    auto root = app_data_root(name.value());
    if (!root) return fail(std::move(root).error());
    // The walk may take long, so it runs before the lock is taken.
    auto categories = scan_cleanup_categories(root.value());
    if (!categories) return fail(std::move(categories).error());
    auto token = random_uuid_hex();
    if (!token) return fail(std::move(token).error());
    {
        auto guard = lock_production_state(state);
        if (!guard) return fail(std::move(guard).error());
        // Replaces any earlier ticket, so only the latest preview can be confirmed. The token is
        // copied here because it is moved into the preview below.
        guard.value()->cleanup_ticket = CleanupTicket{name.value(), token.value(), std::chrono::steady_clock::now()};
    }
    CleanupPreview preview;
    preview.confirm_token = std::move(token.value());
    // The totals must be added up before the next line moves the categories away.
    const TreeStats total = totals_of(categories.value());
    preview.categories = std::move(categories.value());
    preview.total_files = total.files;
    preview.total_bytes = total.bytes;
    preview.boundary = "Only fixed application-owned subdirectories under " + path_to_slash_string(root.value()) +
                       " will be cleared; open workspaces will not be accessed or deleted";
    return preview;
}

Result<CleanupResult> data_cleanup_confirm(ProductionState& state, const AppDataName& app_data_name,
                                           std::string_view confirm_token) {
    auto name = checked_data_name(app_data_name);
    if (!name) return fail(std::move(name).error());
    std::optional<CleanupTicket> ticket;
    {
        auto guard = lock_production_state(state);
        if (!guard) return fail(std::move(guard).error());
        // Takes the ticket out before checking it, so every attempt uses it up: after a wrong
        // token the user needs a new preview.
        ticket = std::exchange(guard.value()->cleanup_ticket, std::nullopt);
    }
    if (!ticket) return fail("Obtain a data cleanup preview and complete secondary confirmation first");
    // The data name is compared as well, so a preview made for one application name cannot clear
    // another's folders. The steady clock keeps the age right when the system time is changed.
    if (ticket->data_name != name.value() || ticket->token != confirm_token ||
        std::chrono::steady_clock::now() - ticket->created > kCleanupTicketLifetime)
        return fail("Data cleanup confirmation ticket is invalid or expired");
    auto root = app_data_root(name.value());
    if (!root) return fail(std::move(root).error());
    // Scans again because files may have changed since the preview. All categories are checked
    // before the first removal, so a link inside the last one stops the cleanup while everything
    // is still in place.
    auto categories = scan_cleanup_categories(root.value());
    if (!categories) return fail(std::move(categories).error());
    CleanupResult result;
    const TreeStats total = totals_of(categories.value());
    // The reported numbers come from this scan and are not counted during the removal.
    result.removed_files = total.files;
    result.removed_bytes = total.bytes;
    for (const CleanupCategoryFolder& category : cleanup_categories(root.value())) {
        // Besides checking the place, this ensures that the parent and the file name exist, which
        // the code below dereferences without asking.
        if (auto ok = check_cleanup_boundary(root.value(), category.path); !ok) return fail(std::move(ok).error());
        struct stat st{};
        if (::stat(category.path.c_str(), &st) == 0) {
            const auto parent = path_parent(category.path);
            const UniqueFd dir(::open(std::string(*parent).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            const auto leaf = path_file_name(category.path);
            // Removes the category folder itself, not just its content. A failure ends the command
            // with an error, and categories cleared before it stay cleared.
            const int err = dir ? remove_tree_at(dir.get(), std::string(*leaf).c_str()) : errno;
            if (err != 0)
                return fail("Failed to clear " + std::string(category.name) + ": " + os_error_text(err));
        }
        // A category whose folder was not there is listed as cleared too.
        result.cleared.emplace_back(category.name);
    }
    return result;
}

boost::json::value to_json(const CleanupPreview& preview) {
    boost::json::array categories;
    for (const CleanupCategory& c : preview.categories)
        categories.push_back(boost::json::object{{"name", c.name}, {"files", c.files}, {"bytes", c.bytes}});
    boost::json::object out;
    out["confirm_token"] = preview.confirm_token;
    out["categories"] = std::move(categories);
    out["total_files"] = preview.total_files;
    out["total_bytes"] = preview.total_bytes;
    out["boundary"] = preview.boundary;
    return out;
}

boost::json::value to_json(const CleanupResult& result) {
    boost::json::array cleared;
    for (const std::string& name : result.cleared) cleared.push_back(boost::json::string(name));
    boost::json::object out;
    out["cleared"] = std::move(cleared);
    out["removed_files"] = result.removed_files;
    out["removed_bytes"] = result.removed_bytes;
    // Passed on as it stands in the result; data_cleanup_confirm leaves it at its initial value.
    out["workspace_untouched"] = result.workspace_untouched;
    return out;
}

}  // namespace qv
