/*
 * Gives closed standard streams a device to read or write, using plain descriptor numbers.
 * `set_dev_console` probes the three streams in the order 0, 1, 2 and hands each closed one to
 * `console_redirect_std_handle`. Since open takes the lowest free number, the new descriptor may
 * already be the wanted stream, which is handled apart from the usual copy with dup2.
 */
#include "platform/dev_console.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/unique_fd.h"

namespace qv {
namespace {

int descriptor_of(StdHandle handle) {
    switch (handle) {
        case StdHandle::Input: return STDIN_FILENO;
        case StdHandle::Output: return STDOUT_FILENO;
        case StdHandle::Error: return STDERR_FILENO;
    }
    return STDERR_FILENO;
}

// F_GETFD only reads the descriptor's flags, so the probe changes nothing; it fails when the
// number is not open.
bool is_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1; }

}  // namespace

bool console_redirect_std_handle(StdHandle handle, const char* device, bool write) {
    const int target = descriptor_of(handle);
    // O_NOCTTY keeps a terminal opened here from becoming the controlling terminal of a process
    // that has none.
    UniqueFd opened(::open(device, (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC | O_NOCTTY));
    if (!opened) return false;
    if (opened.get() == target) {
        // The lowest free number was the closed stream itself: keep it open
        // across programs it starts, as a standard stream is.
        const int flags = ::fcntl(target, F_GETFD);
        ::fcntl(target, F_SETFD, flags & ~FD_CLOEXEC);
        opened.release();
        return true;
    }
    // The copy made by dup2 does not inherit close-on-exec, so started programs get the stream
    // without the flag change needed above.
    return ::dup2(opened.get(), target) == target;
}

void set_dev_console(bool show) {
    if (!show) return;
    for (StdHandle handle : {StdHandle::Input, StdHandle::Output, StdHandle::Error})
        if (is_closed(descriptor_of(handle)))
            console_redirect_std_handle(handle, "/dev/tty", handle != StdHandle::Input);
}

}  // namespace qv
