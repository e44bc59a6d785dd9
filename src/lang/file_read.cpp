/*
 * Reads whole files in blocks under a size limit, and finds source text again for error reports.
 * Report lookups try a process-wide table of kept texts first, guarded by a mutex, and go to disk
 * only for names not in it.
 */
#include "lang/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

namespace qv {

bool read_file_bytes(const std::string& path, std::string& out, int& error, std::size_t limit,
                     std::size_t stream_limit) {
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
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > limit) {
        ::close(fd);
        error = EFBIG;
        return false;
    }
    // A stream has no size to check beforehand, so its bound can only take effect while reading.
    if (!S_ISREG(st.st_mode) && stream_limit < limit) limit = stream_limit;
    out.clear();
    char buf[65536];
    bool ok = true;
    try {
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                // Compares with the room left, which cannot wrap because out never exceeds limit.
                // With limit 10 and 8 bytes held, a read of 2 fits and a read of 3 gives EFBIG.
                if (static_cast<std::size_t>(n) > limit - out.size()) {
                    error = EFBIG;
                    ok = false;
                    break;
                }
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
        // Running out of memory becomes an ordinary error, so the descriptor is still closed
        // below.
        error = ENOMEM;
        ok = false;
    } catch (const std::length_error&) {
        error = ENOMEM;
        ok = false;
    }
    ::close(fd);
    return ok;
}

namespace {

struct KeptSources {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<const std::string>, std::less<>> texts;
};

KeptSources& kept_sources() {
    static KeptSources* kept = new KeptSources;  // never destroyed: reports may come late in shutdown
    return *kept;
}

// Returns a shared owner, so the text stays valid after the lock is released even if the name is
// given a new text.
std::shared_ptr<const std::string> kept_text(const std::string& name) {
    auto& kept = kept_sources();
    std::lock_guard guard(kept.lock);
    auto it = kept.texts.find(name);
    return it == kept.texts.end() ? nullptr : it->second;
}

}  // namespace

void keep_source_text(const std::string& name, std::shared_ptr<const std::string> text) {
    auto& kept = kept_sources();
    std::lock_guard guard(kept.lock);
    kept.texts[name] = std::move(text);
}

std::optional<std::string> read_source_file(const std::string& name) {
    if (is_pseudo_source_name(name)) return std::nullopt;
    if (auto text = kept_text(name)) return *text;
    struct stat st {};
    // Tested before opening, since opening a pipe that has no writer would block.
    if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    int error = 0;
    if (!read_file_bytes(name, text, error)) return std::nullopt;
    return text;
}

}  // namespace qv
