/*
 * Converts between host structures and the byte layouts a WASI guest uses. File metadata goes out
 * as a Record filled at fixed offsets, which a caller then stores in guest memory. Scatter/gather
 * lists come in as host iovecs that point into guest memory, so the buffers themselves are not
 * copied.
 */
#include "extensions/wasi/wasi_records.h"

#include <climits>

namespace qv::wasi {
namespace {

std::uint64_t nanoseconds(const timespec& t) noexcept {
    // The result is unsigned, so a time before 1970 becomes 0 instead of wrapping to a huge value.
    if (t.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

}  // namespace

std::uint8_t filetype_of_mode(mode_t mode) noexcept {
    switch (mode & S_IFMT) {
    case S_IFREG: return filetype::regular_file;
    case S_IFDIR: return filetype::directory;
    case S_IFLNK: return filetype::symbolic_link;
    case S_IFCHR: return filetype::character_device;
    case S_IFBLK: return filetype::block_device;
    case S_IFSOCK: return filetype::socket_stream;
    default: return filetype::unknown;
    }
}

Record<layout::filestat_size> filestat_record(const struct stat& st) noexcept {
    Record<layout::filestat_size> r;
    r.put<std::uint64_t>(0, st.st_dev);
    r.put<std::uint64_t>(8, st.st_ino);
    r.put<std::uint8_t>(16, filetype_of_mode(st.st_mode));
    // Bytes 17 to 23 are padding after the one-byte file type; they stay zero because the record's
    // array starts zeroed.
    r.put<std::uint64_t>(24, st.st_nlink);
    r.put<std::uint64_t>(32, static_cast<std::uint64_t>(st.st_size));
    r.put<std::uint64_t>(40, nanoseconds(st.st_atim));
    r.put<std::uint64_t>(48, nanoseconds(st.st_mtim));
    r.put<std::uint64_t>(56, nanoseconds(st.st_ctim));
    return r;
}

Errno guest_iovecs(GuestMemory m, std::uint32_t iovs, std::uint32_t count, std::vector<iovec>& out) noexcept {
    // The product is taken in 64 bits so a large count cannot wrap, and this check is what lets
    // the loop dereference each load unchecked.
    if (!m.contains(iovs, std::uint64_t{count} * layout::iovec_size)) return errno_::fault;
    const std::uint32_t taken = count < IOV_MAX ? count : IOV_MAX;
    out.clear();
    out.reserve(taken);
    for (std::uint32_t i = 0; i < taken; ++i) {
        const std::uint64_t at = iovs + std::uint64_t{i} * layout::iovec_size;
        const std::uint32_t buf = *m.load<std::uint32_t>(at);
        const std::uint32_t len = *m.load<std::uint32_t>(at + 4);
        auto bytes = m.bytes(buf, len);
        // On a fault here, out still holds the entries gathered so far.
        if (!bytes) return errno_::fault;
        out.push_back(iovec{bytes->data(), bytes->size()});
    }
    return errno_::success;
}

}  // namespace qv::wasi
