#include "extensions/wasi/path_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "extensions/wasi/wasi_errno.h"
#include "lang/utf8_valid.h"

namespace qv::wasi {
namespace {

// The kernel answers EAGAIN when it cannot rule out that a rename racing the
// lookup moved a ".." step outside; the lookup is then simply tried again.
constexpr int kRaceRetries = 16;

Errno escape_or(int host_errno) noexcept {
    return host_errno == EXDEV ? errno_::notcapable : errno_from_host(host_errno);
}

}  // namespace

Errno check_guest_path(std::string_view path) noexcept {
    if (path.empty()) return errno_::noent;
    if (path.find('\0') != std::string_view::npos) return errno_::inval;
    if (!utf8_is_valid(path)) return errno_::ilseq;
    return errno_::success;
}

Errno open_beneath(int dir_fd, std::string_view path, int flags, unsigned mode, bool follow,
                   fs_support::UniqueFd& out) noexcept {
    if (Errno e = check_guest_path(path)) return e;
    std::string text(path);
    open_how how{};
    // openat2 refuses with O_PATH any flag but O_DIRECTORY and O_NOFOLLOW.
    const int extra = (flags & O_PATH) ? 0 : O_NOCTTY;
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | extra | (follow ? 0 : O_NOFOLLOW));
    how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, dir_fd, text.c_str(), &how, sizeof how);
        if (fd >= 0) {
            out = fs_support::UniqueFd(static_cast<int>(fd));
            return errno_::success;
        }
        if (errno == EINTR || (errno == EAGAIN && attempt < kRaceRetries)) continue;
        return escape_or(errno);
    }
}

Errno open_parent_beneath(int dir_fd, std::string_view path, ParentAndName& out) noexcept {
    if (Errno e = check_guest_path(path)) return e;
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    out.trailing_slash = end < path.size();
    // "/" and "//": the root of the host, which is never beneath anything.
    if (end == 0) return errno_::notcapable;
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view last = path.substr(start, end - start);
    std::string_view parent = path.substr(0, start);
    if (last == "." || last == "..") {
        parent = path;
        out.name = ".";
    } else {
        out.name = std::string(path.substr(start));
    }
    if (parent.empty()) parent = ".";
    return open_beneath(dir_fd, parent, O_PATH | O_DIRECTORY, 0, true, out.parent);
}

}  // namespace qv::wasi
