// What the Fs methods share: descriptors that close themselves, paths as C
// strings, system error texts and whole-file reads.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lang/result.h"
#include "lang/value.h"
#include "platform/unique_fd.h"

namespace qv::fs_support {

using UniqueFd = qv::UniqueFd;

// An open directory stream, closed when it goes.
class DirStream {
public:
    explicit DirStream(DIR* dir) noexcept : dir_(dir) {}
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    ~DirStream() {
        if (dir_) ::closedir(dir_);
    }
    DIR* get() const noexcept { return dir_; }
    explicit operator bool() const noexcept { return dir_ != nullptr; }
    // The next entry other than "." and ".."; null at the end, and then
    // `error` is the errno of a failed read (0 at the true end).
    const dirent* next(int& error) noexcept;

private:
    DIR* dir_;
};

// "{system message} (os error {code})".
std::string os_error_text(int code);
// The same for the current errno.
std::string last_os_error();

// A path for the system calls; a NUL inside would name another file, so it
// is refused with the error text of such a name.
Result<std::string> c_path(std::string_view path);

// How a path is named in messages: invalid UTF-8 replaced.
std::string shown(std::string_view path);
// `dir` joined with `name` ("/" between them unless `dir` ends in one; an
// absolute name replaces `dir`).
std::string joined(std::string_view dir, std::string_view name);

// Opens `path`; the error is the system's text.
Result<UniqueFd> open_path(std::string_view path, int flags, mode_t mode = 0666);
// Opens `path` for reading when it is a regular file or a link to one,
// with its status in `st`; anything else (a FIFO, whose open would wait for
// a writer, a device that never ends) is refused before a byte is read:
// "the {role} is neither a regular file nor a symlink to a regular file".
Result<UniqueFd> open_regular_file(std::string_view path, std::string_view role, struct stat& st);
// Writes all of `data`, retrying short writes and interruptions.
Result<void> write_all(int fd, std::string_view data);
// Reads up to `size` bytes into `buffer`; fewer only at the end of the file.
Result<std::size_t> read_up_to(int fd, char* buffer, std::size_t size);
// The rest of an open file appended to `out`, reserving what fstat reports
// is left; running out of memory is a failure, not thrown.
Result<void> read_rest(int fd, std::string& out);

// stat / lstat, none when the path cannot be inspected.
bool stat_path(std::string_view path, struct stat& st) noexcept;
bool lstat_path(std::string_view path, struct stat& st) noexcept;
bool is_dir(std::string_view path) noexcept;

// Creates a folder and every missing parent; an existing folder is fine.
Result<void> create_dir_all(std::string_view path);

// A whole file as text, refused when it is not UTF-8. Failures are system
// texts; running out of memory is reported as such, not thrown.
Result<Text> read_text_file(std::string_view path);

}  // namespace qv::fs_support
