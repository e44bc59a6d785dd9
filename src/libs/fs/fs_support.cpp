/*
 * Wraps the POSIX file calls so that failures come back as error texts or false, and descriptors
 * are closed by their owners. A path is first copied into a NUL-terminated string, and a path with
 * a NUL inside is refused. The whole-file readers size their storage with fstat, then keep reading
 * until a read finds nothing, so the size is a hint and never a limit. Error texts come from
 * errno, which has to be read before another system call can change it.
 */
#include "libs/fs/fs_support.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "lang/utf8_valid.h"
#include "libs/path/path_text.h"

namespace qv::fs_support {
namespace {

// The smallest step by which read_rest enlarges a full string: at 10000 bytes half would be 5000,
// so it adds 8192; at 100000 it adds 50000.
constexpr std::size_t kMinGrowth = 8192;

// What is left of a regular file by the size fstat reports; 0 for anything
// else (pipes, files of /proc), which are read until they end.
std::size_t size_hint(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    // Counts from the current offset, so a 100-byte file already read to 40 gives 60.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0 || st.st_size <= at) return 0;
    return static_cast<std::size_t>(st.st_size - at);
}

}  // namespace

const dirent* DirStream::next(int& error) noexcept {
    for (;;) {
        // readdir answers null both at the end and on failure and leaves errno alone at the end,
        // so only an errno cleared beforehand tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir_);
        if (!entry) {
            error = errno;
            return nullptr;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") return entry;
    }
}

std::string os_error_text(int code) {
    char buffer[256];
    // The GNU form answers its own static text or the buffer.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error() { return os_error_text(errno); }

Result<std::string> c_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return fail("file name contained an unexpected NUL byte");
    return std::string(path);
}

std::string shown(std::string_view path) { return path_to_slash_string(path); }

std::string joined(std::string_view dir, std::string_view name) {
    std::string out(dir);
    path_push(out, name);
    return out;
}

Result<UniqueFd> open_path(std::string_view path, int flags, mode_t mode) {
    auto c = c_path(path);
    if (!c) return fail(std::move(c).error());
    int fd;
    // A signal can interrupt a slow open, which is then tried again. O_CLOEXEC is added to
    // whatever flags the caller passes, so the descriptor does not leak into executed programs.
    do fd = ::open(c->c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(last_os_error());
    return UniqueFd(fd);
}

Result<UniqueFd> open_regular_file(std::string_view path, std::string_view role, struct stat& st) {
    // Without O_NONBLOCK the open of a FIFO waits for a writer.
    auto fd = open_path(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return fail(std::move(fd).error());
    if (::fstat(fd->get(), &st) != 0) return fail(last_os_error());
    if (!S_ISREG(st.st_mode))
        return fail("the " + std::string(role) + " is neither a regular file nor a symlink to a regular file");
    // The type is known by now, so O_NONBLOCK has done its work and is taken off, leaving the
    // other status flags as they were.
    const int flags = ::fcntl(fd->get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(last_os_error());
    return fd;
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        // Without this, a write that takes nothing would repeat forever, as `data` would not
        // shrink.
        if (n == 0) return fail(os_error_text(EIO));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> read_up_to(int fd, char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // A read may return less than asked before the end, so the loop goes on until the buffer
        // is full or a read gives 0. On an error the count of bytes already placed is not
        // reported.
        const ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Result<void> read_rest(int fd, std::string& out) {
    try {
        out.reserve(out.size() + size_hint(fd));
        for (;;) {
            // Past the reported size: grow by half again, starting small, as
            // most reads find the end at once.
            if (out.capacity() == out.size()) out.reserve(out.size() + std::max(kMinGrowth, out.size() / 2));
            const std::size_t before = out.size();
            // Makes all reserved storage part of the string, so that the read can fill it
            // directly; the resize after the read cuts the unused zeros off again.
            out.resize(out.capacity());
            auto n = read_up_to(fd, out.data() + before, out.size() - before);
            if (!n) {
                // Drops the padding of this round; what earlier rounds appended stays in `out`.
                out.resize(before);
                return fail(std::move(n).error());
            }
            out.resize(before + *n);
            if (*n == 0) return {};
        }
    } catch (const std::bad_alloc&) {
        return fail(os_error_text(ENOMEM));
    }
}

bool stat_path(std::string_view path, struct stat& st) noexcept {
    if (path.find('\0') != std::string_view::npos) return false;
    // Copying the path can throw, which must not leave a noexcept function; running out of memory
    // therefore reads as a path that cannot be inspected.
    try {
        return ::stat(std::string(path).c_str(), &st) == 0;
    } catch (...) {
        return false;
    }
}

bool lstat_path(std::string_view path, struct stat& st) noexcept {
    if (path.find('\0') != std::string_view::npos) return false;
    try {
        // Unlike stat_path, reports a symlink itself and not what it points to.
        return ::lstat(std::string(path).c_str(), &st) == 0;
    } catch (...) {
        return false;
    }
}

bool is_dir(std::string_view path) noexcept {
    struct stat st;
    return stat_path(path, st) && S_ISDIR(st.st_mode);
}

Result<void> create_dir_all(std::string_view path) {
    if (path.empty()) return {};
    auto c = c_path(path);
    if (!c) return fail(std::move(c).error());
    // The folder itself first: a missing parent is the only reason to climb.
    if (::mkdir(c->c_str(), 0777) == 0) return {};
    if (errno != ENOENT) {
        // Kept because the stat inside is_dir can overwrite errno. Any failure is forgiven when
        // the folder is there, so a link to a folder counts as well.
        const int error = errno;
        if (is_dir(path)) return {};
        return fail(os_error_text(error));
    }
    const auto parent = path_parent(path);
    if (!parent) return fail("failed to create whole tree");
    if (auto ok = create_dir_all(*parent); !ok) return ok;
    // The second try, now that the parents exist. Someone else may have made the folder in the
    // meantime, hence the same is_dir test after a failure.
    if (::mkdir(c->c_str(), 0777) == 0) return {};
    const int error = errno;
    if (is_dir(path)) return {};
    return fail(os_error_text(error));
}

Result<Text> read_text_file(std::string_view path) {
    auto fd = open_path(path, O_RDONLY);
    if (!fd) return fail(std::move(fd).error());
    try {
        // Read straight into the text's own storage, sized by fstat; only a
        // file that grew meanwhile, or reports no size, needs a second buffer.
        const std::size_t hint = size_hint(fd->get());
        // The callback can only return a count, so a read error leaves through this string. Every
        // text from os_error_text is non-empty, which makes the empty string mean success.
        std::string error;
        Text text = StringObject::make_filled(hint, [&](char* buffer) -> std::size_t {
            auto n = read_up_to(fd->get(), buffer, hint);
            if (n) return *n;
            error = std::move(n).error();
            return 0;
        });
        if (!error.empty()) return fail(std::move(error));
        std::string rest;
        // Runs even when the hint was exact, since only a further read shows the end. For a pipe
        // the hint is 0 and the whole content arrives here.
        if (auto ok = read_rest(fd->get(), rest); !ok) return fail(std::move(ok).error());
        if (!rest.empty()) text = StringObject::concat(text->view(), rest);
        // Checked after joining, as a multi-byte character may be split between the two parts.
        if (!utf8_is_valid(text->view())) return fail("stream did not contain valid UTF-8");
        return text;
    } catch (const std::bad_alloc&) {
        return fail(os_error_text(ENOMEM));
    }
}

}  // namespace qv::fs_support
