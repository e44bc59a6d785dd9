// Custom line rates. The kernel's termios2 cannot share a file with the C
// library's <termios.h> (both define struct termios), hence a file of its own.
#include "platform/serial_port.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

namespace qv {

int serial_set_custom_baud(int fd, std::uint32_t baud_rate) {
    struct termios2 mode {};
    if (::ioctl(fd, TCGETS2, &mode) != 0) return errno;
    mode.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    mode.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    mode.c_ispeed = baud_rate;
    mode.c_ospeed = baud_rate;
    if (::ioctl(fd, TCSETS2, &mode) != 0) return errno;
    return 0;
}

}  // namespace qv
