// Clearing an application's data in two steps: a preview counts what the
// five application-owned folders hold and hands out a one-time token; a
// confirmation with that token, within two minutes, deletes them. Links are
// refused, never followed, and nothing outside the five folders is touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "app/commands/production_state.h"

namespace qv {

inline constexpr std::chrono::seconds kCleanupTicketLifetime{120};

struct CleanupCategory {
    std::string name;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

struct CleanupPreview {
    std::string confirm_token;
    std::vector<CleanupCategory> categories;
    std::uint64_t total_files = 0;
    std::uint64_t total_bytes = 0;
    std::string boundary;
};

struct CleanupResult {
    std::vector<std::string> cleared;
    std::uint64_t removed_files = 0;
    std::uint64_t removed_bytes = 0;
    bool workspace_untouched = true;
};

struct TreeStats {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

Result<CleanupPreview> data_cleanup_prepare(ProductionState& state, const AppDataName& app_data_name);
Result<CleanupResult> data_cleanup_confirm(ProductionState& state, const AppDataName& app_data_name,
                                           std::string_view confirm_token);

// The target must lie directly in the data root.
Result<void> check_cleanup_boundary(std::string_view data_root, std::string_view target);
// Files and bytes below a folder (a file counts itself); links refused.
Result<TreeStats> cleanup_tree_stats(const std::string& path);
// The five categories' counts, or the first failure.
Result<std::vector<CleanupCategory>> scan_cleanup_categories(std::string_view data_root);

boost::json::value to_json(const CleanupPreview& preview);
boost::json::value to_json(const CleanupResult& result);

}  // namespace qv
