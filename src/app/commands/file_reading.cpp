/*
 * Collects a descriptor's bytes in chunks until the file ends or one byte past the limit has been
 * read.
 */
#include "app/commands/file_reading.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os_error.h"

namespace qv {

Result<std::string> read_whole_file(int fd, std::uint64_t limit) {
    std::string bytes;
    char chunk[65536];
    while (bytes.size() <= limit) {
        // With a limit of 4194304, 64 full chunks reach it exactly and the next round asks for one
        // byte. The default limit is one below the maximum so that `limit + 1` cannot wrap.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, limit + 1 - bytes.size()));
        const ssize_t n = ::read(fd, chunk, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace qv
