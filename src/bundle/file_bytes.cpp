/*
 * Reads a whole file into memory and writes a new one with POSIX calls, carrying on after short
 * transfers and interrupted calls.
 */
#include "bundle/file_bytes.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unique_fd.h"

namespace qv {

Result<std::string, int> read_file_bytes(const std::filesystem::path& path, std::uint64_t cap) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(errno);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    // Refuses a large file before reading any of it. The loop checks again, since the file may
    // grow or report a size smaller than its content.
    if (static_cast<std::uint64_t>(st.st_size) > cap) return fail(EFBIG);
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > cap) return fail(EFBIG);
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

Result<void, int> write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) return fail(errno);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 makes no progress and would repeat forever, so it becomes EIO.
        if (n <= 0) return fail(n < 0 ? errno : EIO);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closed by hand because close can still report a failed write.
    if (::close(fd.release()) != 0) return fail(errno);
    return {};
}

}  // namespace qv
