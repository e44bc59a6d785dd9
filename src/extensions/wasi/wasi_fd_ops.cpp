// The descriptor functions: reading, writing, seeking, status, flags,
// rights, listing folders, closing and renumbering.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "extensions/wasi/wasi_context.h"
#include "extensions/wasi/wasi_errno.h"
#include "extensions/wasi/wasi_records.h"
#include "extensions/wasi/wasi_times.h"

namespace qv::wasi {
namespace {

// Output kept for the host beyond this is dropped, so that a guest writing
// without end cannot exhaust the host's memory.
constexpr std::size_t kCaptureLimit = 16u << 20;

// Callers test this before they use `host`, so that a stream does not reach calls such as fsync or
// futimens.
bool is_stream(const FdEntry& e) noexcept {
    return e.kind == FdKind::Stdin || e.kind == FdKind::Stdout || e.kind == FdKind::Stderr;
}

// The error for an operation that needs a regular file on a descriptor that
// is not one.
Errno not_a_file(const FdEntry& e) noexcept {
    if (e.kind == FdKind::Directory) return errno_::isdir;
    return is_stream(e) ? errno_::spipe : errno_::badf;
}

// Only FdKind::File needs the host's answer: path_open gives that kind to whatever is not a
// folder, so a device or a pipe is told apart here by its mode. A failed fstat reads as unknown
// instead of failing the caller.
std::uint8_t filetype_of(const FdEntry& e) noexcept {
    switch (e.kind) {
    case FdKind::Directory: return filetype::directory;
    case FdKind::Stdin:
    case FdKind::Stdout:
    case FdKind::Stderr: return filetype::unknown;
    case FdKind::File: break;
    }
    struct stat st{};
    if (::fstat(e.host.get(), &st) != 0) return filetype::unknown;
    return filetype_of_mode(st.st_mode);
}

// The sync flags have no branch because fd_fdstat_set_flags, the one caller, refuses them first.
int host_status_flags(std::uint16_t flags) noexcept {
    int out = 0;
    if (flags & fdflags::append) out |= O_APPEND;
    if (flags & fdflags::nonblock) out |= O_NONBLOCK;
    return out;
}

// A pipe falls to the default along with types the filesystem does not report; read_listing then
// tries the entry's mode.
std::uint8_t dirent_type(unsigned char d_type) noexcept {
    switch (d_type) {
    case DT_REG: return filetype::regular_file;
    case DT_DIR: return filetype::directory;
    case DT_LNK: return filetype::symbolic_link;
    case DT_CHR: return filetype::character_device;
    case DT_BLK: return filetype::block_device;
    case DT_SOCK: return filetype::socket_stream;
    default: return filetype::unknown;
    }
}

// Must match the record getdents64 writes, because read_listing lays this type over the raw
// buffer. `d_name` is zero-terminated and runs on past the struct's declared end; `d_reclen`
// covers header, name and padding.
struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Every entry of the folder `fd`, "." and ".." included, read from its start.
Errno read_listing(int fd, std::vector<DirEntry>& out) {
    out.clear();
    // The offset belongs to the open descriptor, so an earlier listing has left it at the end;
    // without the rewind a second pass would find nothing.
    if (::lseek(fd, 0, SEEK_SET) < 0) return last_host_errno();
    alignas(linux_dirent64) char buf[16384];
    for (;;) {
        // One call fills the buffer with as many whole records as fit, and the outer loop asks
        // again until the kernel answers 0.
        const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n < 0) return last_host_errno();
        if (n == 0) return errno_::success;
        for (long at = 0; at < n;) {
            const auto* d = reinterpret_cast<const linux_dirent64*>(buf + at);
            DirEntry entry{d->d_name, d->d_ino, dirent_type(d->d_type)};
            // Some filesystems leave d_type unset, so the mode is asked for, without following a
            // link. If that fails, as when the entry has just been removed, the entry stays in the
            // listing as unknown.
            if (entry.type == filetype::unknown) {
                struct stat st{};
                if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.type = filetype_of_mode(st.st_mode);
            }
            out.push_back(std::move(entry));
            // Records vary in length, so the step is the kernel's d_reclen and not sizeof: a
            // record of 24 bytes at 0 puts the next at 24, and one of 32 there puts the next at
            // 56.
            at += d->d_reclen;
        }
    }
}

}  // namespace

Errno Context::fd_advise(GuestMemory, Fd fd, std::uint64_t offset, std::uint64_t len, std::uint32_t advice) {
    FdEntry* e;
    if (Errno err = entry(fd, rights::fd_advise, e)) return err;
    if (advice > advice::noreuse) return errno_::inval;
    if (e->kind != FdKind::File) return not_a_file(*e);
    // off_t is signed, and a larger value would turn negative in the casts below.
    if (offset > INT64_MAX || len > INT64_MAX) return errno_::inval;
    // Indexed by the guest's advice number, which the test above keeps in range, so the order here
    // must stay that of the WASI constants, `normal` first and `noreuse` last.
    static constexpr int kAdvice[] = {POSIX_FADV_NORMAL,   POSIX_FADV_SEQUENTIAL, POSIX_FADV_RANDOM,
                                      POSIX_FADV_WILLNEED, POSIX_FADV_DONTNEED,   POSIX_FADV_NOREUSE};
    const int r = ::posix_fadvise(e->host.get(), static_cast<off_t>(offset), static_cast<off_t>(len), kAdvice[advice]);
    // posix_fadvise returns its error number and does not set errno, so last_host_errno would read
    // a stale value here. The same holds for posix_fallocate below.
    return errno_from_host(r);
}

Errno Context::fd_allocate(GuestMemory, Fd fd, std::uint64_t offset, std::uint64_t len) {
    FdEntry* e;
    if (Errno err = entry(fd, rights::fd_allocate, e)) return err;
    if (e->kind != FdKind::File) return not_a_file(*e);
    // The first two tests keep the sum from wrapping: two values of at most INT64_MAX add up to
    // less than 2^64. With offset INT64_MAX and len 1 the sum is 2^63, one too many, and the
    // answer is fbig.
    if (offset > INT64_MAX || len > INT64_MAX || offset + len > INT64_MAX) return errno_::fbig;
    if (len == 0) return errno_::inval;
    const int r = ::posix_fallocate(e->host.get(), static_cast<off_t>(offset), static_cast<off_t>(len));
    return errno_from_host(r);
}

Errno Context::fd_close(GuestMemory, Fd fd) { return fds_.erase(fd) ? errno_::success : errno_::badf; }

Errno Context::fd_datasync(GuestMemory, Fd fd) {
    FdEntry* e;
    if (Errno err = entry(fd, rights::fd_datasync, e)) return err;
    if (is_stream(*e)) return errno_::inval;
    return ::fdatasync(e->host.get()) == 0 ? errno_::success : last_host_errno();
}

Errno Context::fd_sync(GuestMemory, Fd fd) {
    FdEntry* e;
    if (Errno err = entry(fd, rights::fd_sync, e)) return err;
    if (is_stream(*e)) return errno_::inval;
    return ::fsync(e->host.get()) == 0 ? errno_::success : last_host_errno();
}

Errno Context::fd_fdstat_get(GuestMemory m, Fd fd, std::uint32_t out) {
    FdEntry* e;
    if (Errno err = entry(fd, 0, e)) return err;
    Record<layout::fdstat_size> r;
    r.put<std::uint8_t>(0, filetype_of(*e));
    r.put<std::uint16_t>(2, e->flags);
    r.put<std::uint64_t>(8, e->base);
    r.put<std::uint64_t>(16, e->inheriting);
    return r.store(m, out);
}

Errno Context::fd_fdstat_set_flags(GuestMemory, Fd fd, std::uint32_t flags) {
    FdEntry* e;
    if (Errno err = entry(fd, rights::fd_fdstat_set_flags, e)) return err;
    // Tested before the narrowing cast, which would drop the high bits and let 0x10001 pass as 1.
    if (flags > 0xffff) return errno_::inval;
    // Only appending and not blocking can change on an open descriptor.
    if (flags & (fdflags::dsync | fdflags::rsync | fdflags::sync)) return errno_::notsup;
    const auto wanted = static_cast<std::uint16_t>(flags);
    if (e->host.get() >= 0) {
        const int current = ::fcntl(e->host.get(), F_GETFL);
        if (current < 0) return last_host_errno();
        // Everything but the two changeable bits is carried over. A file open with O_RDWR |
        // O_APPEND and asked for nonblock alone gets O_RDWR | O_NONBLOCK.
        const int next = (current & ~(O_APPEND | O_NONBLOCK)) | host_status_flags(wanted);
        if (::fcntl(e->host.get(), F_SETFL, next) != 0) return last_host_errno();
    }
    // Recorded only after the host has agreed, so a failed fcntl leaves what fd_fdstat_get reports
    // as it was.
    e->flags = wanted;
    return errno_::success;
}

Errno Context::fd_fdstat_set_rights(GuestMemory, Fd fd, std::uint64_t base, std::uint64_t inheriting) {
    FdEntry* e;
    if (Errno err = entry(fd, 0, e)) return err;
    // Rights can only be given up, never gained.
    if ((base & ~e->base) || (inheriting & ~e->inheriting)) return errno_::notcapable;
    // Both sets are tested before either is stored, so a refused call changes nothing. Holding the
    // bits 0110, a guest may set 0100, but 1100 has a bit outside the set and is refused.
    e->base = base;
    e->inheriting = inheriting;
    return errno_::success;
}

Errno Context::fd_filestat_get(GuestMemory m, Fd fd, std::uint32_t out) {
    FdEntry* e;
    if (Errno err = entry(fd, rights::fd_filestat_get, e)) return err;
    struct stat st{};
    if (is_stream(*e)) {
        Record<layout::filestat_size> r;
        r.put<std::uint8_t>(16, filetype::unknown);
        return r.store(m, out);
    }
    if (::fstat(e->host.get(), &st) != 0) return last_host_errno();
    return filestat_record(st).store(m, out);
}

Errno Context::fd_filestat_set_size(GuestMemory, Fd fd, std::uint64_t size) {
    FdEntry* e;
    if (Errno err = entry(fd, rights::fd_filestat_set_size, e)) return err;
    if (e->kind != FdKind::File) return not_a_file(*e);
    if (size > INT64_MAX) return errno_::fbig;
    return ::ftruncate(e->host.get(), static_cast<off_t>(size)) == 0 ? errno_::success : last_host_errno();
}

Errno Context::fd_filestat_set_times(GuestMemory, Fd fd, std::uint64_t atim, std::uint64_t mtim,
                                     std::uint32_t fst_flags) {
    FdEntry* e;
    if (Errno err = entry(fd, rights::fd_filestat_set_times, e)) return err;
    timespec times[2];
    if (Errno err = host_times(atim, mtim, fst_flags, times)) return err;
    if (is_stream(*e)) return errno_::badf;
    return ::futimens(e->host.get(), times) == 0 ? errno_::success : last_host_errno();
}

namespace {

// preadv or pwritev at `offset` over the guest's iovecs.
using PositionedIo = ssize_t (*)(int, const iovec*, int, off_t);

// Shared by fd_pread and fd_pwrite, which differ only in the right they ask for and the call they
// pass. The descriptor's own position is neither used nor moved.
Errno positioned_io(GuestMemory m, FdEntry& e, std::uint32_t iovs, std::uint32_t iovs_len, std::uint64_t offset,
                    std::uint32_t count_out, PositionedIo io) {
    if (e.kind != FdKind::File) return not_a_file(e);
    if (offset > INT64_MAX) return errno_::inval;
    // Tested before the transfer, so a bad count address fails the call before any bytes have
    // moved.
    if (!m.contains(count_out, 4)) return errno_::fault;
    std::vector<iovec> v;
    if (Errno err = guest_iovecs(m, iovs, iovs_len, v)) return err;
    const ssize_t n = io(e.host.get(), v.data(), static_cast<int>(v.size()), static_cast<off_t>(offset));
    if (n < 0) return last_host_errno();
    return store_value<std::uint32_t>(m, count_out, static_cast<std::uint32_t>(n));
}

}  // namespace

Errno Context::fd_pread(GuestMemory m, Fd fd, std::uint32_t iovs, std::uint32_t iovs_len, std::uint64_t offset,
                        std::uint32_t nread_out) {
    FdEntry* e;
    // An explicit offset amounts to a seek, so that right is asked for too; fd_pwrite does the
    // same.
    if (Errno err = entry(fd, rights::fd_read | rights::fd_seek, e)) return err;
    return positioned_io(m, *e, iovs, iovs_len, offset, nread_out, ::preadv);
}

Errno Context::fd_pwrite(GuestMemory m, Fd fd, std::uint32_t iovs, std::uint32_t iovs_len, std::uint64_t offset,
                         std::uint32_t nwritten_out) {
    FdEntry* e;
    if (Errno err = entry(fd, rights::fd_write | rights::fd_seek, e)) return err;
    return positioned_io(m, *e, iovs, iovs_len, offset, nwritten_out, ::pwritev);
}

Errno Context::fd_prestat_get(GuestMemory m, Fd fd, std::uint32_t out) {
    // Looked up directly, with no right asked for. A guest's startup code typically finds its
    // folders by trying numbers upward until badf, so that error also marks the end of the list.
    FdEntry* e = fds_.find(fd);
    if (!e || !e->is_preopen()) return errno_::badf;
    Record<layout::prestat_size> r;
    r.put<std::uint8_t>(0, preopentype_dir);
    r.put<std::uint32_t>(4, static_cast<std::uint32_t>(e->preopen_name.size()));
    return r.store(m, out);
}

Errno Context::fd_prestat_dir_name(GuestMemory m, Fd fd, std::uint32_t path, std::uint32_t path_len) {
    FdEntry* e = fds_.find(fd);
    if (!e || !e->is_preopen()) return errno_::badf;
    // A longer buffer is accepted; a shorter one gets an error, not a cut name.
    if (path_len < e->preopen_name.size()) return errno_::nametoolong;
    return m.write(path, e->preopen_name) ? errno_::success : errno_::fault;
}

Errno Context::fd_read(GuestMemory m, Fd fd, std::uint32_t iovs, std::uint32_t iovs_len, std::uint32_t nread_out) {
    FdEntry* e;
    if (Errno err = entry(fd, rights::fd_read, e)) return err;
    // After readv the file position has moved, so a bad count address must be caught first or the
    // guest would lose those bytes.
    if (!m.contains(nread_out, 4)) return errno_::fault;
    std::vector<iovec> v;
    if (Errno err = guest_iovecs(m, iovs, iovs_len, v)) return err;
    ssize_t n = 0;
    if (e->kind == FdKind::Stdin) {
        n = 0;  // closed: end of input
    } else if (e->kind == FdKind::File || e->kind == FdKind::Directory) {
        n = ::readv(e->host.get(), v.data(), static_cast<int>(v.size()));
        if (n < 0) return last_host_errno();
    } else {
        return errno_::badf;
    }
    return store_value<std::uint32_t>(m, nread_out, static_cast<std::uint32_t>(n));
}

// Files go to the host, stdout and stderr to the context's strings. `written` has 64 bits because
// several iovecs may name the same guest memory and together exceed 32 bits.
Errno Context::write_output(FdEntry& e, GuestMemory m, std::uint32_t iovs, std::uint32_t iovs_len,
                            std::uint64_t& written) {
    std::vector<iovec> v;
    if (Errno err = guest_iovecs(m, iovs, iovs_len, v)) return err;
    written = 0;
    if (e.kind == FdKind::File) {
        const ssize_t n = ::writev(e.host.get(), v.data(), static_cast<int>(v.size()));
        if (n < 0) return last_host_errno();
        written = static_cast<std::uint64_t>(n);
        return errno_::success;
    }
    if (e.kind != FdKind::Stdout && e.kind != FdKind::Stderr) return e.kind == FdKind::Directory ? errno_::isdir : errno_::badf;
    const bool keep = (e.kind == FdKind::Stdout ? config_.stdout_mode : config_.stderr_mode) == OutputMode::Capture;
    std::string& sink = e.kind == FdKind::Stdout ? stdout_ : stderr_;
    for (const iovec& io : v) {
        // The limit holds for each of the two strings separately. Bytes past it, or in a mode that
        // keeps nothing, still count as written, so the guest sees success: with room for 6 bytes
        // and an iovec of 10, 6 are kept and 10 reported.
        if (keep && sink.size() < kCaptureLimit)
            sink.append(static_cast<const char*>(io.iov_base), std::min(io.iov_len, kCaptureLimit - sink.size()));
        written += io.iov_len;
    }
    // A write reports at most what fits the guest's 32-bit count.
    written = std::min<std::uint64_t>(written, UINT32_MAX);
    return errno_::success;
}

Errno Context::fd_write(GuestMemory m, Fd fd, std::uint32_t iovs, std::uint32_t iovs_len,
                        std::uint32_t nwritten_out) {
    FdEntry* e;
    if (Errno err = entry(fd, rights::fd_write, e)) return err;
    if (!m.contains(nwritten_out, 4)) return errno_::fault;
    std::uint64_t written = 0;
    if (Errno err = write_output(*e, m, iovs, iovs_len, written)) return err;
    return store_value<std::uint32_t>(m, nwritten_out, static_cast<std::uint32_t>(written));
}

Errno Context::fd_readdir(GuestMemory m, Fd fd, std::uint32_t buf, std::uint32_t buf_len, std::uint64_t cookie,
                          std::uint32_t bufused_out) {
    FdEntry* e;
    if (Errno err = entry(fd, rights::fd_readdir, e)) return err;
    if (e->kind != FdKind::Directory) return errno_::notdir;
    auto out = m.bytes(buf, buf_len);
    if (!out || !m.contains(bufused_out, 4)) return errno_::fault;
    // A listing that starts afresh sees the folder as it is now; one that
    // goes on from a cookie goes on through the same listing.
    if (cookie == 0 || e->listing.empty())
        if (Errno err = read_listing(e->host.get(), e->listing)) return err;
    std::size_t used = 0;
    // The cookie is the index of the next entry in `listing`, which is why each record stores i +
    // 1. Entry 4 carries cookie 5, and a call with 5 goes on at entry 5. A cookie past the end
    // gives zero bytes, which tells the guest the listing is over.
    for (std::uint64_t i = cookie; i < e->listing.size() && used < out->size(); ++i) {
        const DirEntry& d = e->listing[i];
        Record<layout::dirent_size> r;
        r.put<std::uint64_t>(0, i + 1);
        r.put<std::uint64_t>(8, d.ino);
        r.put<std::uint32_t>(16, static_cast<std::uint32_t>(d.name.size()));
        r.put<std::uint8_t>(20, d.type);
        // The last entry may be cut: a buffer filled to the end tells the
        // guest to read on from that entry's cookie with a larger buffer.
        const std::size_t head = std::min(r.bytes.size(), out->size() - used);
        // With 10 bytes left, the first 10 of the record go in and the name gets none; `used` then
        // equals the buffer size and the loop ends.
        std::copy_n(r.bytes.data(), head, out->data() + used);
        used += head;
        const std::size_t name = std::min(d.name.size(), out->size() - used);
        std::copy_n(d.name.data(), name, out->data() + used);
        used += name;
    }
    return store_value<std::uint32_t>(m, bufused_out, static_cast<std::uint32_t>(used));
}

Errno Context::fd_renumber(GuestMemory, Fd fd, Fd to) { return fds_.renumber(fd, to) ? errno_::success : errno_::badf; }

Errno Context::fd_seek(GuestMemory m, Fd fd, std::uint64_t offset, std::uint32_t whence_value,
                       std::uint32_t newoffset_out) {
    // Asking where the descriptor stands needs only the right to tell.
    const Rights needed = (whence_value == whence::cur && offset == 0) ? rights::fd_tell : rights::fd_seek;
    FdEntry* e;
    if (Errno err = entry(fd, needed, e)) return err;
    if (e->kind != FdKind::File) return not_a_file(*e);
    // Checked before lseek, which would otherwise move the position and then fail to report it.
    if (!m.contains(newoffset_out, 8)) return errno_::fault;
    int how;
    switch (whence_value) {
    case whence::set: how = SEEK_SET; break;
    case whence::cur: how = SEEK_CUR; break;
    case whence::end: how = SEEK_END; break;
    default: return errno_::inval;
    }
    // The offset arrives as the unsigned bits of a signed number: 0xffffffffffffffff with whence
    // `cur` steps one byte back.
    const off_t at = ::lseek(e->host.get(), static_cast<off_t>(static_cast<std::int64_t>(offset)), how);
    if (at < 0) return last_host_errno();
    return store_value<std::uint64_t>(m, newoffset_out, static_cast<std::uint64_t>(at));
}

Errno Context::fd_tell(GuestMemory m, Fd fd, std::uint32_t offset_out) {
    FdEntry* e;
    if (Errno err = entry(fd, rights::fd_tell, e)) return err;
    if (e->kind != FdKind::File) return not_a_file(*e);
    // Moves nothing, so unlike in fd_seek a bad result address can wait for store_value.
    const off_t at = ::lseek(e->host.get(), 0, SEEK_CUR);
    if (at < 0) return last_host_errno();
    return store_value<std::uint64_t>(m, offset_out, static_cast<std::uint64_t>(at));
}

}  // namespace qv::wasi
