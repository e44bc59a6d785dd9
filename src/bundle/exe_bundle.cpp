/*
 * Finds and reads a payload appended to an executable by working backwards from the end of the
 * file. A quick probe compares only the final marker, while the full read also takes the length in
 * front of it and from that computes where the payload starts. The stored length is checked
 * against the file size and a fixed cap before any memory is reserved for it.
 */
#include "bundle/exe_bundle.h"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lang/little_endian.h"
#include "bundle/qvr_package.h"

namespace qv {

namespace {

// Closes the descriptor on every path out.
struct FileDescriptor {
    // Negative after a failed open, in which case there is nothing to close.
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads exactly `length` bytes at `offset`; false with errno set otherwise.
bool read_at(int fd, char* into, std::size_t length, off_t offset) {
    while (length > 0) {
        const ssize_t n = ::pread(fd, into, length, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // An early end of file sets no error number itself, so EIO is stored for callers that
            // build their error from errno.
            if (n == 0) errno = EIO;
            return false;
        }
        into += n;
        length -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

}  // namespace

bool exe_bundle_probe(const std::filesystem::path& exe) {
    FileDescriptor file{::open(exe.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return false;
    struct stat info {};
    // Only a regular file has a size from which the position of its last bytes can be worked out.
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const auto size = static_cast<off_t>(kExeBundleMarker.size());
    if (info.st_size < size) return false;
    std::array<char, kExeBundleMarker.size()> tail{};
    if (!read_at(file.fd, tail.data(), tail.size(), info.st_size - size)) return false;
    return std::string_view(tail.data(), tail.size()) == kExeBundleMarker;
}

Result<std::optional<std::string>, DesktopError> exe_bundle_read(const std::filesystem::path& exe) {
    FileDescriptor file{::open(exe.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return fail(DesktopError::io(errno));
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return fail(DesktopError::io(errno));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // The trailer is 8 length bytes and 16 marker bytes. A file under 24 bytes cannot hold it and
    // so counts as having no bundle.
    if (size < kExeBundleTrailerBytes) return std::optional<std::string>();
    std::array<char, kExeBundleTrailerBytes> trailer{};
    if (!read_at(file.fd, trailer.data(), trailer.size(), static_cast<off_t>(size - kExeBundleTrailerBytes)))
        return fail(DesktopError::io(errno));
    if (std::string_view(trailer.data() + 8, kExeBundleMarker.size()) != kExeBundleMarker)
        return std::optional<std::string>();
    const std::uint64_t length = read_little_endian(std::string_view(trailer.data(), 8), 8);
    const std::uint64_t room = size - kExeBundleTrailerBytes;
    // Must come before the offset is computed, because room - length would wrap around for a
    // larger length.
    if (length > room)
        return fail(DesktopError::bundle("Invalid Bundle size: " + std::to_string(length) +
                                         " bytes; file size: " + std::to_string(size) + " bytes"));
    // A payload is a package or a file table, both capped like a package:
    // a hostile length never makes the reader hold more than that.
    if (length > kQvrMaxPackageBytes)
        return fail(DesktopError::bundle("Bundle size exceeds " + std::to_string(kQvrMaxPackageBytes) +
                                         " bytes: " + std::to_string(length) + " bytes"));
    std::string payload(static_cast<std::size_t>(length), '\0');
    // The payload ends where the trailer begins. In a file of 1024 bytes with a length of 100,
    // room is 1000 and the payload starts at offset 900.
    if (!read_at(file.fd, payload.data(), payload.size(), static_cast<off_t>(room - length)))
        return fail(DesktopError::io(errno));
    return std::optional<std::string>(std::move(payload));
}

}  // namespace qv
