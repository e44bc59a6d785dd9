#include "lang/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>

namespace qv {

bool read_file_bytes(const std::string& path, std::string& out, int& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        error = EISDIR;
        return false;
    }
    out.clear();
    char buf[65536];
    bool ok = true;
    try {
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                error = errno;
                ok = false;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
        ok = false;
    } catch (const std::length_error&) {
        error = ENOMEM;
        ok = false;
    }
    ::close(fd);
    return ok;
}

}  // namespace qv
