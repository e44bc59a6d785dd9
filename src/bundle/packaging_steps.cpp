/*
 * Thin steps that run in front of packaging: load and check the project, make the output folder,
 * clear old outputs. Each stops at its first failure and returns it to the caller.
 */
#include "bundle/packaging_steps.h"

#include <system_error>

#include "bundle/app_json_rules.h"
#include "bundle/build_output.h"
#include "bundle/project_config.h"

namespace qv {

Result<AppJson, DesktopError> load_packaging_project(const std::filesystem::path& folder) {
    auto config = load_project_config(folder);
    if (!config) return fail(std::move(config).error());
    if (auto valid = validate_app_name(config->app.name); !valid) return fail(std::move(valid).error());
    return config;
}

Result<std::filesystem::path, DesktopError> make_dist_folder(const std::filesystem::path& folder) {
    const std::filesystem::path dist = folder / "dist";
    std::error_code ec;
    std::filesystem::create_directories(dist, ec);
    // A "dist" folder that already exists sets no error, so repeated runs pass here.
    if (ec) return fail(DesktopError::io(ec.value()));
    return dist;
}

Result<void, DesktopError> remove_stale_outputs(const std::filesystem::path& temporary, std::string_view temporary_action,
                                                const std::filesystem::path& backup, std::string_view backup_action) {
    // The temporary file goes first; if that fails, the backup is left untouched.
    if (auto removed = remove_file_if_exists(temporary, temporary_action); !removed) return removed;
    return remove_file_if_exists(backup, backup_action);
}

}  // namespace qv
