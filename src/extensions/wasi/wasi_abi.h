// The numbers and record layouts of WASI preview 1 ("wasi_snapshot_preview1")
// as a guest sees them: error numbers, rights, flags, and the byte offsets of
// the records the host writes into or reads from guest memory.
#pragma once

#include <cstdint>

namespace qv::wasi {

using Errno = std::uint16_t;
using Rights = std::uint64_t;
using Fd = std::uint32_t;

namespace errno_ {
inline constexpr Errno success = 0, too_big = 1, acces = 2, addrinuse = 3, addrnotavail = 4, afnosupport = 5,
                       again = 6, already = 7, badf = 8, badmsg = 9, busy = 10, canceled = 11, child = 12,
                       connaborted = 13, connrefused = 14, connreset = 15, deadlk = 16, destaddrreq = 17, dom = 18,
                       dquot = 19, exist = 20, fault = 21, fbig = 22, hostunreach = 23, idrm = 24, ilseq = 25,
                       inprogress = 26, intr = 27, inval = 28, io = 29, isconn = 30, isdir = 31, loop = 32,
                       mfile = 33, mlink = 34, msgsize = 35, multihop = 36, nametoolong = 37, netdown = 38,
                       netreset = 39, netunreach = 40, nfile = 41, nobufs = 42, nodev = 43, noent = 44,
                       noexec = 45, nolck = 46, nolink = 47, nomem = 48, nomsg = 49, noprotoopt = 50, nospc = 51,
                       nosys = 52, notconn = 53, notdir = 54, notempty = 55, notrecoverable = 56, notsock = 57,
                       notsup = 58, notty = 59, nxio = 60, overflow = 61, ownerdead = 62, perm = 63, pipe = 64,
                       proto = 65, protonosupport = 66, prototype = 67, range = 68, rofs = 69, spipe = 70,
                       srch = 71, stale = 72, timedout = 73, txtbsy = 74, xdev = 75, notcapable = 76;
}  // namespace errno_

namespace rights {
inline constexpr Rights fd_datasync = 1ull << 0, fd_read = 1ull << 1, fd_seek = 1ull << 2,
                        fd_fdstat_set_flags = 1ull << 3, fd_sync = 1ull << 4, fd_tell = 1ull << 5,
                        fd_write = 1ull << 6, fd_advise = 1ull << 7, fd_allocate = 1ull << 8,
                        path_create_directory = 1ull << 9, path_create_file = 1ull << 10,
                        path_link_source = 1ull << 11, path_link_target = 1ull << 12, path_open = 1ull << 13,
                        fd_readdir = 1ull << 14, path_readlink = 1ull << 15, path_rename_source = 1ull << 16,
                        path_rename_target = 1ull << 17, path_filestat_get = 1ull << 18,
                        path_filestat_set_size = 1ull << 19, path_filestat_set_times = 1ull << 20,
                        fd_filestat_get = 1ull << 21, fd_filestat_set_size = 1ull << 22,
                        fd_filestat_set_times = 1ull << 23, path_symlink = 1ull << 24,
                        path_remove_directory = 1ull << 25, path_unlink_file = 1ull << 26,
                        poll_fd_readwrite = 1ull << 27, sock_shutdown = 1ull << 28, sock_accept = 1ull << 29;
inline constexpr Rights all = (1ull << 30) - 1;

// What a folder lets its holder do with its entries: list, look up and open
// them; and change them: create, rename, link and remove.
inline constexpr Rights dir_lookup = fd_readdir | path_open | path_filestat_get | path_readlink | fd_filestat_get;
inline constexpr Rights dir_mutate = path_create_directory | path_create_file | path_link_source |
                                     path_link_target | path_rename_source | path_rename_target |
                                     path_filestat_set_size | path_filestat_set_times | path_symlink |
                                     path_remove_directory | path_unlink_file | fd_filestat_set_times;
// What an open file lets its holder do: read its bytes, or change them.
inline constexpr Rights file_read = fd_read | fd_seek | fd_tell | fd_advise | fd_filestat_get | poll_fd_readwrite;
inline constexpr Rights file_write = fd_write | fd_seek | fd_tell | fd_datasync | fd_sync | fd_allocate |
                                     fd_filestat_get | fd_filestat_set_size | fd_filestat_set_times |
                                     fd_fdstat_set_flags | poll_fd_readwrite;
}  // namespace rights

namespace filetype {
inline constexpr std::uint8_t unknown = 0, block_device = 1, character_device = 2, directory = 3,
                              regular_file = 4, socket_dgram = 5, socket_stream = 6, symbolic_link = 7;
}

namespace fdflags {
inline constexpr std::uint16_t append = 1, dsync = 2, nonblock = 4, rsync = 8, sync = 16;
}

namespace oflags {
inline constexpr std::uint16_t creat = 1, directory = 2, excl = 4, trunc = 8;
}

namespace lookupflags {
inline constexpr std::uint32_t symlink_follow = 1;
}

namespace fstflags {
inline constexpr std::uint16_t atim = 1, atim_now = 2, mtim = 4, mtim_now = 8;
}

namespace whence {
inline constexpr std::uint8_t set = 0, cur = 1, end = 2;
}

namespace clockid {
inline constexpr std::uint32_t realtime = 0, monotonic = 1, process_cputime = 2, thread_cputime = 3;
}

namespace advice {
inline constexpr std::uint8_t normal = 0, sequential = 1, random = 2, willneed = 3, dontneed = 4, noreuse = 5;
}

namespace eventtype {
inline constexpr std::uint8_t clock = 0, fd_read = 1, fd_write = 2;
}

inline constexpr std::uint16_t subclock_abstime = 1;
inline constexpr std::uint16_t event_fd_readwrite_hangup = 1;
inline constexpr std::uint8_t preopentype_dir = 0;
inline constexpr std::uint8_t sdflags_rd = 1, sdflags_wr = 2;

// Record sizes and field offsets (little-endian, natural alignment).
namespace layout {
inline constexpr std::uint32_t iovec_size = 8;  // buf u32 @0, buf_len u32 @4

inline constexpr std::uint32_t fdstat_size = 24;  // filetype u8 @0, flags u16 @2, rights_base u64 @8,
                                                  // rights_inheriting u64 @16
inline constexpr std::uint32_t filestat_size = 64;  // dev @0, ino @8, filetype u8 @16, nlink @24,
                                                    // size @32, atim @40, mtim @48, ctim @56
inline constexpr std::uint32_t prestat_size = 8;    // tag u8 @0, name_len u32 @4
inline constexpr std::uint32_t dirent_size = 24;    // d_next u64 @0, d_ino u64 @8, d_namlen u32 @16,
                                                    // d_type u8 @20
inline constexpr std::uint32_t subscription_size = 48;  // userdata u64 @0, tag u8 @8, then at @16:
                                                        // clock: id u32 @16, timeout u64 @24,
                                                        // precision u64 @32, flags u16 @40;
                                                        // fd_read / fd_write: fd u32 @16
inline constexpr std::uint32_t event_size = 32;  // userdata u64 @0, error u16 @8, type u8 @10,
                                                 // nbytes u64 @16, flags u16 @24
}  // namespace layout

}  // namespace qv::wasi
