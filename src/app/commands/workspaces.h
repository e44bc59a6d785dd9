// Workspaces: folders a page registers once and then reaches only through
// their id and relative paths, for listing, reading UTF-8 text and writing
// atomically with conflict detection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "app/commands/production_state.h"

namespace qv {

inline constexpr std::size_t kWorkspaceLimit = 8;
inline constexpr std::size_t kWorkspaceListLimit = 4096;
inline constexpr std::uint64_t kWorkspaceReadLimit = 4194304;

struct WorkspaceOpenResult {
    std::string workspace_id;
    std::string root;
};

struct WorkspaceEntry {
    std::string path;
    std::string kind;  // "file", "directory" or "symlink"
    std::uint64_t bytes = 0;
};

struct WorkspaceReadResult {
    std::string path;
    std::string content;
    std::uint64_t bytes = 0;
    std::string sha256;
};

struct WorkspaceWriteResult {
    std::string path;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::optional<std::string> previous_sha256;
};

Result<WorkspaceOpenResult> workspace_open(ProductionState& state, std::string_view root);
Result<bool> workspace_close(ProductionState& state, std::string_view workspace_id);
Result<std::vector<WorkspaceEntry>> workspace_list(ProductionState& state, std::string_view workspace_id,
                                                   std::string_view relative, bool recursive);
Result<WorkspaceReadResult> workspace_read(ProductionState& state, std::string_view workspace_id,
                                           std::string_view relative, std::uint64_t max_bytes);

// Called between the steps of a write, so that tests can act as another
// writer at the moments that matter.
struct WorkspaceWriteHooks {
    std::function<void()> before_recheck;
};

Result<WorkspaceWriteResult> workspace_atomic_write(ProductionState& state, std::string_view workspace_id,
                                                    std::string_view relative, std::string_view content,
                                                    const std::optional<std::string>& expected_sha256,
                                                    const WorkspaceWriteHooks* hooks = nullptr);

boost::json::value to_json(const WorkspaceOpenResult& result);
boost::json::value to_json(const std::vector<WorkspaceEntry>& entries);
boost::json::value to_json(const WorkspaceReadResult& result);
boost::json::value to_json(const WorkspaceWriteResult& result);

}  // namespace qv
