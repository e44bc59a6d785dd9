// What the services `net.listen` starts share: the socket it binds, and for
// TCP and WebSocket servers the accept loop that hands each incoming
// connection to the service while the server's closed flag stays clear.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lang/result.h"
#include "net/runtime/closed_flag.h"
#include "net/runtime/net_messages.h"
#include "platform/unique_fd.h"
#include "runtime/io_runtime.h"
#include "runtime/socket_address_text.h"

namespace qv {

struct BoundSocket {
    UniqueFd fd;
    std::string address;  // the bound local address, or the bind text when it cannot be read
};

// Binds a socket of `type` (SOCK_STREAM, which then also listens, or
// SOCK_DGRAM) to the first address of `bind` that takes it, under the I/O
// time limit, blocking the calling thread: "net.listen({protocol}):
// Listening on `{bind}` failed: {}", or the time-out text.
Result<BoundSocket> net_bind(std::string_view protocol, const std::string& bind, int type);

struct AcceptLoopHooks {
    // A new connection: its socket (non-blocking) and the peer's address.
    std::function<void(IoContext&, UniqueFd, const SocketAddress&)> accepted;
    // An accept failed; the loop pauses 50 ms before it goes on.
    std::function<void(const NetIoError&)> failed;
    // The loop saw the closed flag and closed the listener.
    std::function<void()> ended;
};

// Starts the accept loop on the I/O runtime (a ready loop: a close takes
// effect within 200 ms, a failed accept pauses it 50 ms). The hooks run one
// at a time; the runtime's error text when the loop cannot start.
Result<void> net_accept_loop_start(UniqueFd listener, ClosedFlag closed, AcceptLoopHooks hooks);

}  // namespace qv
