// `ext install <file.qvs> [project_dir]`: a package copied into the
// project's folder for its extension, replacing every earlier version.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "extensions/package/package_reader.h"
#include "extensions/tools/ext_commands.h"
#include "extensions/tools/install_transaction.h"
#include "extensions/tools/loadable_check.h"
#include "extensions/tools/package_file.h"
#include "extensions/tools/tool_output.h"
#include "extensions/tools/tool_paths.h"
#include "libs/path/path_text.h"
#include "platform/os_error.h"

namespace qv {
namespace {

namespace fs = std::filesystem;


// Copies `source` to a new hidden file in `folder` (named after `file`,
// without the package suffix so that no load picks it up); its path, or
// the system's text.
Result<std::string> copy_to_staged_file(const std::string& source, const std::string& folder, const std::string& file,
                                        InstallTransaction& transaction) {
    std::string staged = folder;
    path_push(staged, "." + file + ".XXXXXX");
    const int made = ::mkostemp(staged.data(), O_CLOEXEC);
    if (made < 0) return fail(os_error_text(errno));
    ::close(made);
    transaction.track_new(staged);
    std::error_code ec;
    fs::copy_file(source, staged, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(staged, fs::perms(0644), ec);
    if (ec) return fail(os_error_text(ec.value()));
    return staged;
}

}  // namespace

Result<void> ext_install(ToolArgs args) {
    if (args.empty()) return fail("Missing extension package path: qv ext install <file.qvs> [project_dir]");
    if (args.size() > 2) return fail("Unexpected extra install argument " + ticked(args[2]));
    const std::string& package_path = args[0];
    auto project = resolve_project_dir(args.size() > 1 ? args[1] : std::string("."));
    if (!project) return fail(std::move(project).error());
    auto package = read_package_file(package_path);
    if (!package) return fail(std::move(package).error());
    if (auto loadable = validate_extension_loadable(package.value(), project.value()); !loadable) return loadable;
    const ExtensionManifest& m = package->manifest;

    auto inside = checked_install_target(project.value(), m.name, m.version);
    if (!inside) return fail(std::move(inside).error());
    InstallTransaction transaction;
    const std::string folder = extension_install_dir(project.value(), m.name);
    if (auto made = transaction.create_folders(folder); !made)
        return fail("Failed to create extension directory " + ticked(folder) + ": " + made.error());
    auto target = absolute_normalized_path(inside.value());
    if (!target) return fail(std::move(target).error());
    auto source = absolute_normalized_path(package_path);
    if (!source) return fail(std::move(source).error());
    if (source.value() == target.value()) {
        transaction.commit();
        tool_print_line("Extension package is already at the target location: " + shown_path(target.value()));
        return {};
    }

    // The new copy is made beside the target first; earlier versions make
    // way only once it exists, and come back if it fails its check. The
    // package installed from is never one of them, whatever its name.
    auto copy_failed = [&](const std::string& reason) {
        return fail("Failed to copy extension package to " + ticked(target.value()) + ": " + reason);
    };
    auto staged = copy_to_staged_file(source.value(), folder, extension_package_file_name(m.name, m.version),
                                      transaction);
    if (!staged) return copy_failed(staged.error());
    if (auto aside = transaction.set_aside_old_packages(folder, m.name, source.value()); !aside) return aside;
    if (auto placed = transaction.place(staged.value(), target.value()); !placed) return copy_failed(placed.error());

    auto copy = read_extension_package(target.value());
    if (!copy) return fail("Failed to validate installed extension package: " + copy.error());
    if (auto loadable = validate_extension_loadable(copy.value(), project.value()); !loadable) return loadable;
    transaction.commit();
    tool_print_line("Installed extension package: " + shown_path(target.value()));
    return {};
}

}  // namespace qv
