/*
 * Calls openat2 by its system call number under two resolve policies, which share one helper that
 * turns errno into a negative return value.
 */
#include "platform/open_beneath.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>

namespace qv {

namespace {

int open_with(int dir_fd, const char* path, int flags, unsigned mode, unsigned long long resolve) noexcept {
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags) | O_CLOEXEC;
    // openat2 refuses a non-zero mode when nothing can be created, so a mode passed with a plain
    // open is dropped.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = resolve;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // EAGAIN is retried too: the kernel gives it when a rename or mount elsewhere keeps it
        // from proving that a ".." step stayed inside.
        if (errno != EINTR && errno != EAGAIN) return -errno;
    }
}

}  // namespace

int open_beneath(int dir_fd, const char* path, int flags, unsigned mode) noexcept {
    return open_with(dir_fd, path, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
}

int open_without_links(const char* path, int flags) noexcept {
    return open_with(AT_FDCWD, path, flags, 0, RESOLVE_NO_SYMLINKS);
}

}  // namespace qv
