// What the TCP and WebSocket servers share: the listening socket `net.listen`
// binds, and the accept loop that hands each incoming connection to the
// service while the server's closed flag stays clear.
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

struct TcpListener {
    UniqueFd fd;
    std::string address;  // the bound local address, or the bind text when it cannot be read
};

// Binds a listener to the first address of `bind` that takes it, under the
// I/O time limit, blocking the calling thread: "net.listen({protocol}):
// Listening on `{bind}` failed: {}", or the time-out text.
Result<TcpListener> net_tcp_listen(std::string_view protocol, const std::string& bind);

struct AcceptLoopHooks {
    // A new connection: its socket (non-blocking) and the peer's address.
    std::function<void(IoContext&, UniqueFd, const SocketAddress&)> accepted;
    // An accept failed; the loop pauses 50 ms before it goes on.
    std::function<void(const NetIoError&)> failed;
    // The loop saw the closed flag and closed the listener.
    std::function<void()> ended;
};

// Starts the accept loop on the I/O runtime. The flag is looked at before
// every wait and at least every 200 ms while the loop waits, so a close
// takes effect within that time. The hooks run one at a time; the runtime's
// error text when the loop cannot start.
Result<void> net_accept_loop_start(UniqueFd listener, ClosedFlag closed, AcceptLoopHooks hooks);

}  // namespace qv
