/*
 * Builds unique temporary names for outputs and swaps a finished file into its final place by
 * renaming. A caller takes a temporary path, writes the output there, then passes it to
 * replace_output_file with the final and backup paths.
 */
#include "bundle/build_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

namespace qv {

namespace {

// Each call reads the clock anew, so a caller must keep the path it was given; asking again yields
// another name.
std::string build_stamp() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return std::to_string(::getpid()) + "-" + std::to_string(nanos < 0 ? 0 : nanos);
}

// lstat looks at the name itself, so a dangling link counts as present and can be removed or
// backed up.
bool path_exists(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::filesystem::path build_temp_package_path(const std::filesystem::path& folder, std::string_view name,
                                              std::string_view tag) {
    return folder / ("." + std::string(name) + ".qv-build-" + build_stamp() + "." + std::string(tag) + ".qvr");
}

std::filesystem::path build_temp_exe_path(const std::filesystem::path& folder, std::string_view name,
                                          std::string_view tag) {
    return folder / ("." + std::string(name) + ".qv-build-" + build_stamp() + "." + std::string(tag));
}

Result<void, DesktopError> remove_file_if_exists(const std::filesystem::path& path, std::string_view action) {
    if (!path_exists(path)) return {};
    // ENOENT means the file vanished after the check, which is already the wanted outcome.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(build_output_replace_error(action, path.string(), errno));
    return {};
}

Result<void, DesktopError> replace_output_file(const std::filesystem::path& temporary,
                                               const std::filesystem::path& final_path,
                                               const std::filesystem::path& backup) {
    const bool had_output = path_exists(final_path);
    // If this rename fails, nothing has moved and the old output is still at its final path.
    if (had_output && std::rename(final_path.c_str(), backup.c_str()) != 0)
        return fail(build_output_replace_error("Failed to back up old executable before replacement",
                                               final_path.string(), errno));
    if (std::rename(temporary.c_str(), final_path.c_str()) == 0) {
        // The new output is in place by now, so a backup that cannot be deleted does not turn
        // success into failure.
        if (had_output) ::unlink(backup.c_str());
        return {};
    }
    // Kept before the restoring rename, which could overwrite errno and hide the cause of the
    // failure.
    const int err = errno;
    if (had_output) std::rename(backup.c_str(), final_path.c_str());
    return fail(build_output_replace_error("Failed to write final output file", final_path.string(), err));
}

}  // namespace qv
