/*
 * Appends a package and its trailer to an executable, then proves the result by reading it back
 * through the normal bundle reader. The target must not end with a bundle marker yet, and the
 * number of files found afterwards must equal the number the caller packed. A failure does not
 * undo the append, so the caller decides what happens to the copy.
 */
#include "bundle/exe_bundle_append.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "bundle/exe_bundle.h"
#include "lang/little_endian.h"
#include "bundle/qvr_package.h"

namespace qv {

namespace {

// Continues after short writes and interruptions. On false, errno holds the reason, with EIO
// standing for a write that accepted nothing.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

Result<void, DesktopError> exe_bundle_append(const std::filesystem::path& copy, std::string_view package,
                                             std::size_t packed_files) {
    if (exe_bundle_probe(copy))
        return fail(DesktopError::bundle("The target file already contains a Bundle: " + copy.string()));
    const int fd = ::open(copy.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return fail(DesktopError::io(errno));
    std::string trailer;
    // A package of 300 bytes is stored as 2c 01 followed by six zero bytes.
    append_little_endian(trailer, package.size(), 8);
    trailer += kExeBundleMarker;
    // The trailer is written only after the whole package, so a failed package write leaves no
    // marker behind it.
    const bool written = write_all(fd, package) && write_all(fd, trailer);
    // Saved at once because close may change errno.
    const int write_error = errno;
    // A close error counts only when the writes succeeded; otherwise the earlier write error is
    // the one reported.
    if (::close(fd) != 0 && written) return fail(DesktopError::io(errno));
    if (!written) return fail(DesktopError::io(write_error));

    auto payload = exe_bundle_read(copy);
    if (!payload) return fail(std::move(payload.error()));
    // An empty result means the reader found no trailer at the end of the file just written.
    if (!payload.value()) return fail(DesktopError::bundle("Failed to read QVR after injection"));
    auto reopened = qvr_open_bytes(std::move(*payload.value()), copy);
    if (!reopened) return fail(std::move(reopened.error()));
    const std::size_t read_files = qvr_list_resources(*reopened.value()).size();
    if (read_files != packed_files)
        return fail(DesktopError::bundle("QVR write validation failed: built " + std::to_string(packed_files) +
                                         " files, read " + std::to_string(read_files) + " files"));
    return {};
}

}  // namespace qv
