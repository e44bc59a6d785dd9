/*
 * Maps a workspace id and a page's relative text to a path, and then to a descriptor, below the
 * registered root. Callers look up the root, resolve the text against it, express the result
 * relative to the root again and open that beneath the root folder. The containment test compares
 * text only, so it relies on the root being canonical and on links having been resolved
 * beforehand. The shared state is read under its lock just for the lookup; the rest works on
 * copies and the file system.
 */
#include "app/commands/workspace_paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "lang/white_space.h"
#include "libs/path/path_text.h"
#include "platform/open_beneath.h"
#include "platform/os_error.h"

namespace qv {

namespace {

// The names of a path, without the root, "." and repeated separators.
std::vector<std::string_view> names_of(std::string_view path) {
    std::vector<std::string_view> names;
    // ".." is kept so that resolve_workspace_path can see it and refuse it.
    for (const PathTextComponent& c : path_components(path))
        if (c.part == PathPart::Name || c.part == PathPart::ParentDir) names.push_back(c.text);
    return names;
}

bool exists(const std::string& path) {
    struct stat st{};
    // stat follows links, so a dangling link counts as missing, as does a path that cannot be
    // examined.
    return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> canonical(const std::string& path) {
    // c_str() would end at the NUL and a shorter path would be resolved instead.
    if (path.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
    // With a null buffer realpath allocates the result, which has to be freed here.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return fail(os_error_text(errno));
    std::string out(resolved);
    std::free(resolved);
    return out;
}

}  // namespace

Result<std::string> workspace_root(ProductionState& state, std::string_view workspace_id) {
    if (auto ok = validate_identifier(workspace_id, "workspace_id"); !ok) return fail(std::move(ok).error());
    auto guard = lock_production_state(state);
    if (!guard) return fail(std::move(guard).error());
    // The root is copied out while the lock is held, so the caller's text outlives the
    // registration if another call removes it.
    for (const WorkspaceRegistration& entry : guard.value()->workspaces)
        if (entry.id == workspace_id) return entry.root;
    return fail("Workspace registration does not exist or has been closed");
}

// Comparing whole components keeps "/work/ab" out of "/work/a", which a plain prefix test would
// let in. Nothing is resolved on the way.
bool path_within_root(std::string_view root, std::string_view path) {
    const auto root_parts = path_components(root);
    const auto parts = path_components(path);
    if (parts.size() < root_parts.size()) return false;
    for (std::size_t i = 0; i < root_parts.size(); ++i)
        if (root_parts[i].part != parts[i].part || root_parts[i].text != parts[i].text) return false;
    return true;
}

Result<std::string> workspace_relative_text(std::string_view root, std::string_view path) {
    if (!path_within_root(root, path)) return fail("Target path is outside the workspace");
    const auto root_parts = path_components(root);
    const auto parts = path_components(path);
    std::string relative;
    // Starts after the root's own components: for root "/w", "/w/a/b" gives "a/b" and "/w" itself
    // gives an empty text.
    for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
        if (parts[i].part == PathPart::CurDir) continue;
        if (!relative.empty()) relative += '/';
        relative += parts[i].text;
    }
    return path_to_slash_string(relative);
}

Result<WorkspacePath> resolve_workspace_path(const std::string& root, std::string_view relative, bool must_exist) {
    const std::string_view text = trim_white_space(relative);
    bool refused = (!text.empty() && text.front() == '/') || text.find('\0') != std::string_view::npos;
    // Any ".." is refused, even in "a/../b", which would stay inside.
    for (std::string_view name : names_of(text)) refused = refused || name == "..";
    if (refused) return fail("Workspace path must be a relative path without `..`");
    std::string joined = root;
    if (!text.empty()) path_push(joined, text);
    if (exists(joined)) {
        auto resolved = canonical(joined);
        if (!resolved) return fail("Failed to resolve workspace target: " + resolved.error());
        // The check is made on the resolved path, so a link is judged by where it leads; one that
        // stays inside the root is accepted and replaced by its target's path.
        if (!path_within_root(root, resolved.value())) return fail(std::string(kWorkspaceEscapes));
        return WorkspacePath{std::move(resolved.value()), true};
    }
    if (must_exist) return fail("Workspace target does not exist");
    std::string_view ancestor = joined;
    // Climbs to the nearest existing folder: with root "/w", text "a/b/c" and just "/w/a" present,
    // it tries "/w/a/b", then stops at "/w/a". `ancestor` is a view into `joined`, which must stay
    // unchanged until the loop and the check after it are done.
    for (;;) {
        const auto parent = path_parent(ancestor);
        if (!parent || parent->empty()) return fail("Workspace path has no existing ancestor");
        ancestor = *parent;
        if (exists(std::string(ancestor))) break;
    }
    auto resolved = canonical(std::string(ancestor));
    if (!resolved) return fail("Failed to resolve workspace ancestor: " + resolved.error());
    if (!path_within_root(root, resolved.value())) return fail(std::string(kWorkspaceEscapes));
    return WorkspacePath{std::move(joined), false};
}

Result<UniqueFd> open_in_workspace(const std::string& root, const std::string& relative, int flags,
                                   std::string_view label) {
    // The root is canonical: a link anywhere on its way was put there since.
    const int root_fd = open_without_links(root.c_str(), O_PATH | O_DIRECTORY);
    if (root_fd < 0) {
        // The opening helpers answer a negative errno, hence the sign change before comparing or
        // printing it.
        if (-root_fd == ELOOP) return fail(std::string(kWorkspaceEscapes));
        return fail(std::string(label) + os_error_text(-root_fd));
    }
    const UniqueFd root_dir(root_fd);
    // An empty text stands for the root itself, which is opened as ".".
    const int fd = open_beneath(root_dir.get(), relative.empty() ? "." : relative.c_str(), flags);
    if (fd < 0) {
        if (-fd == EXDEV || -fd == ELOOP) return fail(std::string(kWorkspaceEscapes));
        return fail(std::string(label) + os_error_text(-fd));
    }
    // The new descriptor does not depend on `root_dir`, which is closed on return.
    return UniqueFd(fd);
}

}  // namespace qv
