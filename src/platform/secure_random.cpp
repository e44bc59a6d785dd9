// getrandom(2) without flags: blocks only until the kernel's pool is first
// seeded, and reads of up to 256 bytes are never cut short by a signal.
#include "platform/secure_random.h"

#include <cerrno>
#include <sys/random.h>

namespace qv {

int secure_random_bytes(void* out, std::size_t size) noexcept {
    auto* at = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ssize_t n = ::getrandom(at, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace qv
