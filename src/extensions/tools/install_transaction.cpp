/*
 * Makes the file changes of an install and records each one in a list, so that they can be undone
 * together. Folders are created first, new files are tracked and moved into place, and earlier
 * packages are renamed rather than deleted. Commit deletes the renamed packages, while rollback
 * replays the lists backwards; either one empties the lists and sets the flag that keeps the
 * destructor from rolling back.
 */
#include "extensions/tools/install_transaction.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include "extensions/package/package_reader.h"
#include "extensions/tools/tool_paths.h"
#include "lang/utf8_valid.h"
#include "platform/os_error.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Hidden and without the package suffix: never loaded, never taken for an
// earlier package.
std::string aside_name(const fs::path& path) {
    // For example "p/img-1.0.qvs" becomes "p/.img-1.0.qvs.replaced", in the same folder, so the
    // rename stays on one file system.
    return (path.parent_path() / ("." + path.filename().string() + ".replaced")).string();
}

}  // namespace

Result<void> InstallTransaction::create_folders(const std::string& folder) {
    std::vector<std::string> missing;
    std::error_code ec;
    for (fs::path p = fs::path(folder); !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
        missing.push_back(p.string());
        // A root is its own parent, so without this stop the walk upwards would not end there.
        if (p == p.parent_path()) break;
    }
    fs::create_directories(folder, ec);
    if (ec) return fail(os_error_text(ec.value()));
    // The walk went from the inside out, so the list is reversed: for "/p/a/b" with only "/p"
    // present, "/p/a" is stored before "/p/a/b".
    created_folders_.insert(created_folders_.end(), missing.rbegin(), missing.rend());
    return {};
}

void InstallTransaction::track_new(std::string path) { new_files_.push_back(std::move(path)); }

// Rename replaces an existing target, so an earlier file at `to` must be set aside first if
// rollback is to bring it back.
Result<void> InstallTransaction::place(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
    for (std::string& f : new_files_)
        if (f == from) f = to;
    return {};
}

Result<void> InstallTransaction::set_aside(const std::string& path) {
    const std::string aside = aside_name(path);
    if (std::rename(path.c_str(), aside.c_str()) != 0) return fail(os_error_text(errno));
    asides_.emplace_back(path, aside);
    return {};
}

Result<void> InstallTransaction::set_aside_old_packages(const std::string& folder, std::string_view name,
                                                        const std::optional<std::string>& keep) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) return {};
    fs::directory_iterator it(folder, ec);
    if (ec) return fail("Failed to read extension directory: " + os_error_text(ec.value()));
    const std::string prefix = std::string(name) + "-";
    const std::string keep_key = keep ? path_identity_key(*keep) : std::string();
    // Paths are gathered before any rename, because changing a folder during iteration leaves it
    // unspecified which entries are seen.
    std::vector<std::string> earlier;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::file_status status = it->symlink_status(ec);
        if (ec) return fail("Failed to read extension directory entry: " + os_error_text(ec.value()));
        if (fs::is_directory(status) || fs::is_symlink(status)) continue;
        const std::string file = it->path().filename().string();
        if (!utf8_is_valid(file) || !file.starts_with(prefix) || !has_package_suffix(file)) continue;
        if (keep && path_identity_key(it->path().string()) == keep_key) continue;
        earlier.push_back(it->path().string());
    }
    if (ec) return fail("Failed to read extension directory entry: " + os_error_text(ec.value()));
    for (const std::string& path : earlier)
        if (auto moved = set_aside(path); !moved)
            return fail("Failed to remove old extension package " + ticked(path) + ": " + moved.error());
    return {};
}

void InstallTransaction::commit() noexcept {
    for (const auto& [path, aside] : asides_) ::unlink(aside.c_str());
    asides_.clear();
    new_files_.clear();
    created_folders_.clear();
    done_ = true;
}

void InstallTransaction::rollback() noexcept {
    // New files go before the old ones return: a placed file may hold an earlier package's path,
    // and deleting it afterwards would delete the restored package.
    for (auto it = new_files_.rbegin(); it != new_files_.rend(); ++it) ::unlink(it->c_str());
    for (auto it = asides_.rbegin(); it != asides_.rend(); ++it) std::rename(it->second.c_str(), it->first.c_str());
    // Folders come last and innermost first, since rmdir removes only empty ones.
    for (auto it = created_folders_.rbegin(); it != created_folders_.rend(); ++it) ::rmdir(it->c_str());
    new_files_.clear();
    asides_.clear();
    created_folders_.clear();
    done_ = true;
}

}  // namespace qv
