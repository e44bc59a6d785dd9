/*
 * Makes writes to a closed pipe fail with EPIPE by ignoring SIGPIPE for the whole process, and
 * tells terminals from files and pipes.
 */
#include "platform/console.h"

#include <csignal>

#include <unistd.h>

namespace qv {

void setup_console() {
    std::signal(SIGPIPE, SIG_IGN);
}

bool is_terminal(std::FILE* stream) {
    const int fd = ::fileno(stream);
    return fd >= 0 && ::isatty(fd) == 1;
}

}  // namespace qv
