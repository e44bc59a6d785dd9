/*
 * Switches TCP_NODELAY on for one descriptor, ignoring failure because only latency depends on it.
 */
#include "net/tcp/tcp_stream_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace qv {

void tcp_stream_set_options(int fd) noexcept {
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace qv
