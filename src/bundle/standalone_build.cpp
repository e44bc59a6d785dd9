/*
 * Turns a project folder into one executable in its dist folder. `build_command` loads and packs
 * the project first, then has `make_copy` prepare a temporary copy of the engine, and swaps that
 * copy into place only when every step on it succeeded. Errors travel up as results, and the first
 * one ends the build. `project_icon_groups` settles the icon files and their ids early; their
 * content is read later, while the copy is being made.
 */
#include "bundle/standalone_build.h"

#include <system_error>

#include "bundle/build_output.h"
#include "bundle/exe_bundle_append.h"
#include "bundle/exe_resources.h"
#include "bundle/file_association_icon.h"
#include "bundle/file_bytes.h"
#include "bundle/packaging_steps.h"
#include "bundle/qvr_writer.h"
#include "bundle/version_resource.h"
#include "platform/os_error.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// The error-code overload makes a path that cannot be queried count as not a regular file instead
// of throwing; a folder also gives false.
bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Keeps the order and ids of `files`. The first icon that cannot be read or parsed fails the whole
// list, so the caller gets either all groups or none.
Result<std::vector<IconGroup>, DesktopError> read_icon_groups(const std::vector<IconGroupFile>& files) {
    std::vector<IconGroup> groups;
    for (const IconGroupFile& f : files) {
        auto bytes = read_file_bytes(f.file, kQvrMaxIconBytes);
        if (!bytes)
            return fail(DesktopError::io_text("Failed to read icon `" + f.file.string() + "`: " + os_error_text(bytes.error())));
        auto images = read_ico_images(bytes.value());
        if (!images) return fail(std::move(images).error());
        groups.push_back({f.id, std::move(images).value()});
    }
    return groups;
}

Result<void, DesktopError> mark_windowed(const fs::path& exe) {
    auto update = ExeResourceUpdate::begin(exe, "Output file is not a valid ELF executable: " + exe.string());
    if (!update) return fail(std::move(update).error());
    // The value is a 16-bit number with its low byte first, hence the explicit zero as second
    // byte.
    std::string subsystem{static_cast<char>(kSubsystemWindowed), '\0'};
    auto put = update->put({kResourceSubsystem, 1, kLanguageNeutral, std::move(subsystem)}, "failed to mark exe as windowed");
    if (!put) return put;
    return update->end("failed to mark exe as windowed");
}

// Steps on the temporary copy, from the copy to the verified bundle.
Result<void, DesktopError> make_copy(const fs::path& engine, const fs::path& temporary, const AppJson& config,
                                     const std::vector<IconGroupFile>& icons, const PackResult& packed) {
    std::error_code ec;
    // With no copy option set, an existing target is an error, so `build_command` has to clear
    // away a stale temporary file before this runs.
    fs::copy_file(engine, temporary, fs::copy_options::none, ec);
    if (ec) return fail(DesktopError::io(ec.value()));
    // The mode is set outright because the copy would otherwise keep the engine's own, which may
    // lack the owner's write bit or the execute bits.
    fs::permissions(temporary, static_cast<fs::perms>(0755), ec);
    if (ec) return fail(DesktopError::io(ec.value()));
    if (!config.dev.console)
        if (auto marked = mark_windowed(temporary); !marked) return marked;
    if (!icons.empty()) {
        auto groups = read_icon_groups(icons);
        if (!groups) return fail(std::move(groups).error());
        auto records = icon_group_resources(groups.value());
        if (!records) return fail(std::move(records).error());
        if (auto written = write_icon_resources(temporary, std::move(records).value()); !written) return written;
    }
    auto version = version_resource_bytes(config, config.app.name);
    if (!version) return fail(std::move(version).error());
    if (auto written = write_version_resource(temporary, std::move(version).value()); !written) return written;
    // The bundle goes on last, after the windowed mark, the icons and the version information, so
    // that no resource update has to work on a file that already carries it.
    return exe_bundle_append(temporary, packed.bytes, packed.files.size());
}

}  // namespace

Result<std::vector<IconGroupFile>, DesktopError> project_icon_groups(const fs::path& folder, const AppJson& config) {
    std::vector<IconGroupFile> groups;
    if (const auto& icon = config.app.icon) {
        if (!regular_file(folder / *icon))
            return fail(DesktopError::config("The configured app.icon file does not exist: " + *icon));
        groups.push_back({kAppIconGroupId, folder / *icon});
    }
    const auto& associations = config.app.file_associations;
    // The id comes from the position in the full association list, and entries without an icon
    // still use up theirs. If only the second of two associations has an icon, its id is made from
    // k = 1, not 0.
    for (std::size_t k = 0; k < associations.size(); ++k) {
        const auto& icon = associations[k].icon;
        if (!icon) continue;
        if (!regular_file(folder / *icon))
            return fail(DesktopError::config("The configured app.file_associations[" + std::to_string(k) +
                                             "].icon file does not exist: " + *icon));
        auto id = file_association_icon_id(k);
        if (!id) return fail(std::move(id).error());
        groups.push_back({id.value(), folder / *icon});
    }
    return groups;
}

Result<std::vector<std::string>, DesktopError> build_command(const fs::path& folder,
                                                             const std::optional<fs::path>& engine) {
    // Loading, the icon file checks and packing all come before the dist folder is made, so a
    // failure in any of them leaves dist untouched.
    auto config = load_packaging_project(folder);
    if (!config) return fail(std::move(config).error());
    const AppInfo& app = config->app;
    auto icons = project_icon_groups(folder, config.value());
    if (!icons) return fail(std::move(icons).error());
    auto packed = pack_project(folder, config.value());
    if (!packed) return fail(std::move(packed).error());

    auto dist = make_dist_folder(folder);
    if (!dist) return fail(std::move(dist).error());
    const fs::path output = dist.value() / app.name;
    // Both working names lie in dist beside the output, so the final swap stays inside one folder.
    const fs::path temporary = build_temp_exe_path(dist.value(), app.name, "tmp");
    const fs::path backup = build_temp_exe_path(dist.value(), app.name, "old");
    if (!engine) return fail(DesktopError::io_text("the path of the running executable cannot be read"));
    if (auto removed = remove_stale_outputs(temporary, "Failed to remove stale temporary file", backup,
                                            "Failed to remove stale backup file");
        !removed)
        return fail(std::move(removed).error());
    std::error_code ec;

    auto made = make_copy(*engine, temporary, config.value(), icons.value(), packed.value());
    // The old output is not touched unless the copy is complete. Storing the swap's result in
    // `made` lets both failures share the cleanup below.
    if (made) made = replace_output_file(temporary, output, backup);
    if (!made) {
        // The result of this removal is ignored on purpose: the caller should see why the build
        // failed, not whether the cleanup worked.
        fs::remove(temporary, ec);
        return fail(std::move(made).error());
    }
    return std::vector<std::string>{
        "QV desktop app packaging complete",
        "Application name: " + app.name,
        "Output file: " + output.string(),
        "QVR file count: " + std::to_string(packed->files.size()),
        "QVR size: " + std::to_string(packed->bytes.size()) + " bytes",
    };
}

}  // namespace qv
