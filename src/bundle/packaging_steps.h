// The steps `pack` and `build` share: the project's configuration with a
// name that can name a file, the output folder, and clearing what an
// earlier run left under the temporary names.
#pragma once

#include <filesystem>
#include <string_view>

#include "bundle/app_json.h"
#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

// load_project_config, then validate_app_name.
Result<AppJson, DesktopError> load_packaging_project(const std::filesystem::path& folder);
// "dist" under the folder, made with missing parents.
Result<std::filesystem::path, DesktopError> make_dist_folder(const std::filesystem::path& folder);
// Removes stale temporary and backup outputs, each failure with its text.
Result<void, DesktopError> remove_stale_outputs(const std::filesystem::path& temporary, std::string_view temporary_action,
                                                const std::filesystem::path& backup, std::string_view backup_action);

}  // namespace qv
