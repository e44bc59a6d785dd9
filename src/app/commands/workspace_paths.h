// Paths inside a workspace: a page names files by relative paths that are
// resolved against the workspace's canonical root and must stay below it,
// also through links. Files are then opened beneath the root folder, so a
// link swapped in after the check still cannot lead out.
#pragma once

#include <string>
#include <string_view>

#include "app/commands/production_state.h"
#include "platform/unique_fd.h"

namespace qv {

inline constexpr std::string_view kWorkspaceEscapes = "Workspace path escapes its boundary";

// The registered canonical root of a workspace id.
Result<std::string> workspace_root(ProductionState& state, std::string_view workspace_id);

struct WorkspacePath {
    std::string path;
    bool exists = false;  // then `path` is canonical
};

// The path of a page's relative text inside `root`: an existing path made
// canonical and checked to lie under the root; a missing one (unless it
// must exist) as joined, with its nearest existing ancestor checked.
Result<WorkspacePath> resolve_workspace_path(const std::string& root, std::string_view relative, bool must_exist);

// Whether `path` is `root` or lies below it, component by component.
bool path_within_root(std::string_view root, std::string_view path);

// The part of `path` below `root` with "/" separators ("" for the root).
Result<std::string> workspace_relative_text(std::string_view root, std::string_view path);

// Opens `relative` (a text from workspace_relative_text) beneath the root
// folder; the failure text names an escape, else is `label` and the
// system's text.
Result<UniqueFd> open_in_workspace(const std::string& root, const std::string& relative, int flags,
                                   std::string_view label);

}  // namespace qv
