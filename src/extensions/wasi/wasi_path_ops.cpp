// The path functions. Each resolves its path beneath the folder its
// descriptor names (path_beneath.h): a whole path through openat2, or the
// folder that holds the last name through openat2 and then the one name with
// an *at call that does not follow it. Where the kernel would follow a final
// symbolic link itself (a trailing slash, or a guest asking to follow), the
// whole path is opened beneath the folder first and the operation acts on
// what was opened, so a link swapped in meanwhile changes nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "extensions/wasi/path_beneath.h"
#include "extensions/wasi/wasi_context.h"
#include "extensions/wasi/wasi_errno.h"
#include "extensions/wasi/wasi_records.h"
#include "extensions/wasi/wasi_times.h"

namespace qv::wasi {
namespace {

Errno host_result(int r) noexcept { return r == 0 ? errno_::success : last_host_errno(); }

// The magic link through which an O_PATH descriptor is reached where an
// interface takes only a path (no RESOLVE_BENEATH lookup happens through it:
// it names the descriptor's own file).
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Errno set_times_of(int fd, const timespec times[2]) noexcept {
    if (::utimensat(fd, "", times, AT_EMPTY_PATH) == 0) return errno_::success;
    if (errno != EINVAL) return last_host_errno();
    return host_result(::utimensat(AT_FDCWD, descriptor_path(fd).c_str(), times, 0));
}

}  // namespace

Errno Context::name_beneath(GuestMemory m, Fd fd, Rights needed, std::uint32_t path, std::uint32_t path_len,
                            FdEntry*& dir, std::string_view& text, ParentAndName& at) {
    if (Errno e = directory(fd, needed, dir)) return e;
    if (Errno e = guest_path(m, path, path_len, text)) return e;
    return open_parent_beneath(dir->host.get(), text, at);
}

Errno Context::act_on_name(GuestMemory m, Fd fd, Rights needed, std::uint32_t path, std::uint32_t path_len,
                           int (*act)(int parent, const char* name)) {
    FdEntry* dir;
    std::string_view p;
    ParentAndName at;
    if (Errno e = name_beneath(m, fd, needed, path, path_len, dir, p, at)) return e;
    return host_result(act(at.parent.get(), at.name.c_str()));
}

Errno Context::path_create_directory(GuestMemory m, Fd fd, std::uint32_t path, std::uint32_t path_len) {
    return act_on_name(m, fd, rights::path_create_directory, path, path_len,
                       [](int parent, const char* name) { return ::mkdirat(parent, name, 0777); });
}

Errno Context::path_filestat_get(GuestMemory m, Fd fd, std::uint32_t flags, std::uint32_t path,
                                 std::uint32_t path_len, std::uint32_t out) {
    FdEntry* dir;
    std::string_view p;
    ParentAndName at;
    if (Errno e = name_beneath(m, fd, rights::path_filestat_get, path, path_len, dir, p, at)) return e;
    if (!m.contains(out, layout::filestat_size)) return errno_::fault;
    struct stat st{};
    if ((flags & lookupflags::symlink_follow) || at.trailing_slash) {
        fs_support::UniqueFd target;
        if (Errno e = open_beneath(dir->host.get(), p, O_PATH, 0, true, target)) return e;
        if (::fstat(target.get(), &st) != 0) return last_host_errno();
    } else if (::fstatat(at.parent.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return last_host_errno();
    }
    return filestat_record(st).store(m, out);
}

Errno Context::path_filestat_set_times(GuestMemory m, Fd fd, std::uint32_t flags, std::uint32_t path,
                                       std::uint32_t path_len, std::uint64_t atim, std::uint64_t mtim,
                                       std::uint32_t fst_flags) {
    FdEntry* dir;
    std::string_view p;
    ParentAndName at;
    timespec times[2];
    if (Errno e = host_times(atim, mtim, fst_flags, times)) return e;
    if (Errno e = name_beneath(m, fd, rights::path_filestat_set_times, path, path_len, dir, p, at)) return e;
    if ((flags & lookupflags::symlink_follow) || at.trailing_slash) {
        fs_support::UniqueFd target;
        if (Errno e = open_beneath(dir->host.get(), p, O_PATH, 0, true, target)) return e;
        return set_times_of(target.get(), times);
    }
    return host_result(::utimensat(at.parent.get(), at.name.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

Errno Context::path_link(GuestMemory m, Fd old_fd, std::uint32_t old_flags, std::uint32_t old_path,
                         std::uint32_t old_len, Fd new_fd, std::uint32_t new_path, std::uint32_t new_len) {
    // Linking what a symbolic link points to is refused: the kernel would
    // follow the link itself, outside any lookup beneath the folder.
    if (old_flags & lookupflags::symlink_follow) return errno_::inval;
    FdEntry *from, *to;
    std::string_view op, np;
    ParentAndName src, dst;
    if (Errno e = name_beneath(m, old_fd, rights::path_link_source, old_path, old_len, from, op, src)) return e;
    if (Errno e = name_beneath(m, new_fd, rights::path_link_target, new_path, new_len, to, np, dst)) return e;
    if (src.trailing_slash) {
        // "name/" makes the kernel follow a final link: look it up beneath
        // the folder instead; a folder cannot be linked anyway.
        fs_support::UniqueFd target;
        if (Errno e = open_beneath(from->host.get(), op, O_PATH | O_DIRECTORY, 0, true, target)) return e;
        return errno_::perm;
    }
    return host_result(::linkat(src.parent.get(), src.name.c_str(), dst.parent.get(), dst.name.c_str(), 0));
}

Errno Context::path_open(GuestMemory m, Fd fd, std::uint32_t dirflags, std::uint32_t path, std::uint32_t path_len,
                         std::uint32_t oflags_value, std::uint64_t rights_base, std::uint64_t rights_inheriting,
                         std::uint32_t fdflags_value, std::uint32_t fd_out) {
    FdEntry* dir;
    std::string_view p;
    Rights needed = rights::path_open;
    if (oflags_value & oflags::creat) needed |= rights::path_create_file;
    if (oflags_value & oflags::trunc) needed |= rights::path_filestat_set_size;
    if (Errno e = directory(fd, needed, dir)) return e;
    if (Errno e = guest_path(m, path, path_len, p)) return e;
    if (!m.contains(fd_out, 4)) return errno_::fault;
    if (oflags_value > 0xf || fdflags_value > 0x1f) return errno_::inval;

    // What is opened through a folder holds at most the rights the folder
    // passes on. Asking to read a file's bytes, or to change them, where the
    // folder does not pass that on is refused; other rights a guest asks
    // for out of habit (advise, sync, ...) are narrowed.
    const bool want_dir = oflags_value & oflags::directory;
    const bool asks_read = !want_dir && (rights_base & rights::fd_read);
    const bool asks_write = (rights_base & (rights::fd_write | rights::fd_allocate | rights::fd_filestat_set_size)) ||
                            (oflags_value & oflags::trunc) || (fdflags_value & fdflags::append);
    if ((asks_read && !(dir->inheriting & rights::fd_read)) || (asks_write && !(dir->inheriting & rights::fd_write)))
        return errno_::notcapable;
    const Rights base = rights_base & dir->inheriting;
    const Rights inheriting = rights_inheriting & dir->inheriting;
    const bool reads = base & (rights::fd_read | rights::fd_readdir);
    const bool writes = (base & (rights::fd_write | rights::fd_allocate | rights::fd_filestat_set_size)) ||
                        (oflags_value & oflags::trunc) || (fdflags_value & fdflags::append);
    // The kernel refuses writing to a folder (isdir), as the guest expects.
    int flags = writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (want_dir) flags |= O_DIRECTORY;
    if (oflags_value & oflags::creat) flags |= O_CREAT;
    if (oflags_value & oflags::excl) flags |= O_EXCL;
    if (oflags_value & oflags::trunc) flags |= O_TRUNC;
    if (fdflags_value & fdflags::append) flags |= O_APPEND;
    if (fdflags_value & fdflags::nonblock) flags |= O_NONBLOCK;
    if (fdflags_value & fdflags::dsync) flags |= O_DSYNC;
    if (fdflags_value & (fdflags::sync | fdflags::rsync)) flags |= O_SYNC;

    FdEntry opened;
    const bool follow = dirflags & lookupflags::symlink_follow;
    if (Errno e = open_beneath(dir->host.get(), p, flags, 0666, follow, opened.host)) return e;
    struct stat st{};
    if (::fstat(opened.host.get(), &st) != 0) return last_host_errno();
    opened.kind = S_ISDIR(st.st_mode) ? FdKind::Directory : FdKind::File;
    opened.base = rights_for_kind(opened.kind, base);
    opened.inheriting = inheriting;
    opened.flags = static_cast<std::uint16_t>(fdflags_value);
    Fd number;
    if (!fds_.insert(std::move(opened), number)) return errno_::mfile;
    return store_value<std::uint32_t>(m, fd_out, number);
}

Errno Context::path_readlink(GuestMemory m, Fd fd, std::uint32_t path, std::uint32_t path_len, std::uint32_t buf,
                             std::uint32_t buf_len, std::uint32_t bufused_out) {
    FdEntry* dir;
    std::string_view p;
    ParentAndName at;
    if (Errno e = name_beneath(m, fd, rights::path_readlink, path, path_len, dir, p, at)) return e;
    auto out = m.bytes(buf, buf_len);
    if (!out || !m.contains(bufused_out, 4)) return errno_::fault;
    if (at.trailing_slash) {
        // "name/" names what a link points to, which is no link.
        fs_support::UniqueFd target;
        if (Errno e = open_beneath(dir->host.get(), p, O_PATH | O_DIRECTORY, 0, true, target)) return e;
        return errno_::inval;
    }
    char text[PATH_MAX];
    const ssize_t n = ::readlinkat(at.parent.get(), at.name.c_str(), text, sizeof text);
    if (n < 0) return last_host_errno();
    // A buffer too small for the whole target gets as much as fits.
    const std::size_t used = std::min<std::size_t>(static_cast<std::size_t>(n), out->size());
    std::copy_n(text, used, out->data());
    return store_value<std::uint32_t>(m, bufused_out, static_cast<std::uint32_t>(used));
}

Errno Context::path_remove_directory(GuestMemory m, Fd fd, std::uint32_t path, std::uint32_t path_len) {
    return act_on_name(m, fd, rights::path_remove_directory, path, path_len,
                       [](int parent, const char* name) { return ::unlinkat(parent, name, AT_REMOVEDIR); });
}

Errno Context::path_rename(GuestMemory m, Fd fd, std::uint32_t old_path, std::uint32_t old_len, Fd new_fd,
                           std::uint32_t new_path, std::uint32_t new_len) {
    FdEntry *from, *to;
    std::string_view op, np;
    ParentAndName src, dst;
    if (Errno e = name_beneath(m, fd, rights::path_rename_source, old_path, old_len, from, op, src)) return e;
    if (Errno e = name_beneath(m, new_fd, rights::path_rename_target, new_path, new_len, to, np, dst)) return e;
    return host_result(::renameat(src.parent.get(), src.name.c_str(), dst.parent.get(), dst.name.c_str()));
}

Errno Context::path_symlink(GuestMemory m, std::uint32_t old_path, std::uint32_t old_len, Fd fd,
                            std::uint32_t new_path, std::uint32_t new_len) {
    FdEntry* dir;
    std::string_view target, np;
    if (Errno e = directory(fd, rights::path_symlink, dir)) return e;
    if (Errno e = guest_path(m, old_path, old_len, target)) return e;
    if (Errno e = guest_path(m, new_path, new_len, np)) return e;
    if (Errno e = check_guest_path(target)) return e;
    // A link to an absolute path could never be followed by the guest, but
    // would lead the host's own programs outside the folder.
    if (target.front() == '/') return errno_::notcapable;
    ParentAndName at;
    if (Errno e = open_parent_beneath(dir->host.get(), np, at)) return e;
    return host_result(::symlinkat(std::string(target).c_str(), at.parent.get(), at.name.c_str()));
}

Errno Context::path_unlink_file(GuestMemory m, Fd fd, std::uint32_t path, std::uint32_t path_len) {
    return act_on_name(m, fd, rights::path_unlink_file, path, path_len,
                       [](int parent, const char* name) { return ::unlinkat(parent, name, 0); });
}

}  // namespace qv::wasi
