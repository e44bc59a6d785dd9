/*
 * Turns a project root into a ready manager in stages: collect the package paths, read the
 * packages, attach a runner to each, then register functions, object types and modules. A
 * package's position in the sorted path list is the number that keys both its runner and its
 * module, so the stages must keep that order. A missing folder, or one without packages, is a
 * success that holds a null pointer. The first failure in any stage returns its text and drops
 * whatever was built so far.
 */
#include "extensions/manager/extension_loader.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "extensions/manager/runner_table.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The generic form uses forward slashes on every platform, so messages, stored paths and the sort
// order do not depend on the native separator.
std::string display(const fs::path& p) { return p.generic_string(); }

std::string quoted(const fs::path& p) { return "`" + display(p) + "`"; }

// A regular file that is not a link, named *.qvs.
bool is_package_file(const fs::directory_entry& entry) {
    // symlink_status does not follow links, so a link to a package reports itself as a link and is
    // passed over. An entry whose status cannot be read counts as no package instead of failing
    // the load.
    std::error_code ec;
    return entry.symlink_status(ec).type() == fs::file_type::regular && !ec &&
           has_package_suffix(entry.path().filename().string());
}

bool is_folder(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.symlink_status(ec).type() == fs::file_type::directory && !ec;
}

// Lists `folder`; `entry_taken` sees each entry. `what` names it in failures
// ("directory" or "subdirectory").
template <class Take>
Result<void> list_folder(const fs::path& folder, std::string_view what, Take&& entry_taken) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail("Failed to read extension " + std::string(what) + " " + quoted(folder) + ": " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (auto ok = entry_taken(*it); !ok) return ok;
    }
    // A failed increment makes the iterator equal to the end one, so the loop can stop as if the
    // folder were finished; only ec tells the two cases apart.
    if (ec)
        return fail("Failed to read an entry in extension " + std::string(what) + " " + quoted(folder) + ": " +
                    ec.message());
    return {};
}

Result<std::vector<std::string>> scan_packages(const fs::path& folder) {
    std::vector<std::string> paths;
    auto listed = list_folder(folder, "directory", [&](const fs::directory_entry& entry) -> Result<void> {
        if (is_package_file(entry)) {
            paths.push_back(display(entry.path()));
            return {};
        }
        if (!is_folder(entry)) return {};
        // The inner callback does not look for folders, which limits the search to one level:
        // extensions/x/b.qvs is found, extensions/x/y/c.qvs is not.
        return list_folder(entry.path(), "subdirectory", [&](const fs::directory_entry& inner) -> Result<void> {
            if (is_package_file(inner)) paths.push_back(display(inner.path()));
            return {};
        });
    });
    if (!listed) return fail(std::move(listed).error());
    // Directory iteration has no specified order. Without the sort, module indexes, and which of
    // two packages is reported for a clash, could differ between runs.
    std::sort(paths.begin(), paths.end());  // byte order
    return paths;
}

}  // namespace

Result<std::shared_ptr<LoadedExtensionManager>> load_extension_manager(std::string_view root) {
    const fs::path folder = fs::path(root) / "extensions";
    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    // This test comes before the one on ec because a missing path may set ec too, and a project
    // without the folder is not an error. Unlike the entry checks, fs::status follows links, so
    // the folder itself may be a link to a directory.
    if (status.type() == fs::file_type::not_found) return std::shared_ptr<LoadedExtensionManager>();
    if (ec) return fail("Failed to read extension directory " + quoted(folder) + ": " + ec.message());
    if (status.type() != fs::file_type::directory)
        return fail("extension path " + quoted(folder) + " is not a directory");
    auto paths = scan_packages(folder);
    if (!paths) return fail(std::move(paths).error());
    if (paths->empty()) return std::shared_ptr<LoadedExtensionManager>();

    std::vector<ExtensionPackage> packages;
    packages.reserve(paths->size());
    for (const std::string& path : paths.value()) {
        auto package = read_extension_package(path);
        if (!package)
            return fail("Failed to load extension package `" + path + "`: " + std::move(package).error());
        packages.push_back(std::move(package.value()));
    }
    auto manager = std::make_shared<LoadedExtensionManager>();
    for (std::uint64_t index = 0; index < packages.size(); ++index) {
        const RunnerKind& runner = runner_for(packages[index].manifest);
        // Attaching has to come before registration, which looks each runner up by this same index
        // and stores its pointer in the module.
        if (auto attached = runner.attach(*manager, index, root, packages[index]); !attached)
            return fail(std::string(runner.failure_lead) + " `" + packages[index].path + "`: " +
                        std::move(attached).error());
    }
    if (auto registered = register_extension_entries(*manager, packages); !registered)
        return fail(std::move(registered).error());
    return manager;
}

Result<std::shared_ptr<ExtensionManager>> load_extension_manager_shared(std::string_view root) {
    auto manager = load_extension_manager(root);
    if (!manager) return fail(std::move(manager).error());
    // Only the pointer type changes, to the base class; a null manager stays null and still counts
    // as success.
    return std::shared_ptr<ExtensionManager>(std::move(manager.value()));
}

}  // namespace qv
