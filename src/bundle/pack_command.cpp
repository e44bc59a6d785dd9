/*
 * Packs a project folder into its output package and returns the summary lines. The package is
 * built in memory first, so a project that fails to load or pack leaves the dist folder untouched.
 * Every later failure returns at once, and the existing output is first touched by
 * replace_output_file, after the new file has been reopened and its resources counted.
 */
#include "bundle/pack_command.h"

#include <system_error>

#include "bundle/build_output.h"
#include "bundle/file_bytes.h"
#include "bundle/packaging_steps.h"
#include "bundle/qvr_package.h"
#include "bundle/qvr_writer.h"

namespace qv {

namespace fs = std::filesystem;

Result<std::vector<std::string>, DesktopError> pack_command(const fs::path& folder) {
    auto config = load_packaging_project(folder);
    if (!config) return fail(std::move(config).error());
    // Refers into `config`, which must therefore stay in place until the summary is built.
    const AppInfo& app = config->app;
    auto packed = pack_project(folder, config.value());
    if (!packed) return fail(std::move(packed).error());

    auto dist = make_dist_folder(folder);
    if (!dist) return fail(std::move(dist).error());
    const fs::path output = dist.value() / (app.name + ".qvr");
    const fs::path temporary = build_temp_package_path(dist.value(), app.name, "tmp");
    const fs::path backup = build_temp_package_path(dist.value(), app.name, "old");
    if (auto removed = remove_stale_outputs(temporary, "Failed to remove stale QVR temporary file", backup,
                                            "Failed to remove stale QVR backup file");
        !removed)
        return fail(std::move(removed).error());
    // Receives the errors of the clean-up removals, which are ignored so that the caller gets the
    // failure that led to them.
    std::error_code ec;

    if (auto written = write_new_file(temporary, packed->bytes, 0644); !written) {
        fs::remove(temporary, ec);
        return fail(DesktopError::io(written.error()));
    }
    // A package that does not open is left for a look at what was written.
    auto reopened = qvr_open_file(temporary);
    if (!reopened) return fail(std::move(reopened).error());
    if (qvr_list_resources(*reopened.value()).size() != packed->files.size()) {
        fs::remove(temporary, ec);
        return fail(DesktopError::bundle("QVR build verification file count mismatch"));
    }
    // Drops the reader so that this function no longer holds the temporary file when it is moved.
    reopened.value().reset();
    if (auto replaced = replace_output_file(temporary, output, backup); !replaced) {
        fs::remove(temporary, ec);
        return fail(std::move(replaced).error());
    }
    return std::vector<std::string>{
        "QV desktop app QVR packaging complete",
        "Application name: " + app.name,
        "Application ID: " + app.id,
        "Output file: " + output.string(),
        "QVR file count: " + std::to_string(packed->files.size()),
        "QVR size: " + std::to_string(packed->bytes.size()) + " bytes",
    };
}

}  // namespace qv
