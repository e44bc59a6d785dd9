#include "lang/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>

#include "platform/os_error.h"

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

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        int len;
        char32_t min;
        char32_t c;
        if ((b & 0xE0) == 0xC0) { len = 2; min = 0x80; c = b & 0x1F; }
        else if ((b & 0xF0) == 0xE0) { len = 3; min = 0x800; c = b & 0x0F; }
        else if ((b & 0xF8) == 0xF0) { len = 4; min = 0x10000; c = b & 0x07; }
        else return false;
        if (i + len > n) return false;
        for (int k = 1; k < len; ++k) {
            auto cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xC0) != 0x80) return false;
            c = (c << 6) | (cb & 0x3F);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

Result<std::string> read_utf8_file(const std::string& path) {
    std::string text;
    int error = 0;
    if (!read_file_bytes(path, text, error)) return fail(os_error_text(error));
    if (!is_valid_utf8(text)) return fail(std::string("stream did not contain valid UTF-8"));
    return text;
}

}  // namespace qv
