/*
 * Writes the new content to a temporary file, flushes it and renames it over the target. The steps
 * run in that order and each is skipped once an earlier one has failed; the temporary file is then
 * removed. The last step flushes the folder.
 */
#include "bundle/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "libs/fs/fs_support.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace qv {

namespace {

// Unique among the writers of this process and of others.
std::filesystem::path temporary_beside(const std::filesystem::path& target) {
    // The process id separates processes, and the atomic counter separates calls within one,
    // threads included.
    static std::atomic<unsigned> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // The same folder keeps both names on one file system, which an atomic rename needs.
    return target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "-" +
                                   std::to_string(counter++) + "-" + std::to_string(now) + ".tmp");
}

}  // namespace

Result<void> replace_file_contents(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
    const std::filesystem::path temporary = temporary_beside(target);
    const UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return fail(os_error_text(errno));
    Result<void> written;
    // The umask may have taken bits from the mode given to open; this sets it exactly.
    if (::fchmod(fd.get(), mode) != 0) written = fail(os_error_text(errno));
    if (written) written = fs_support::write_all(fd.get(), bytes);
    // Flushed before the rename, or a crash could leave the new name on incomplete data.
    if (written && ::fsync(fd.get()) != 0) written = fail(os_error_text(errno));
    if (written && ::rename(temporary.c_str(), target.c_str()) != 0) written = fail(os_error_text(errno));
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    // Makes the rename itself durable. A failure is ignored, as the target is already replaced.
    if (const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
    return {};
}

}  // namespace qv
