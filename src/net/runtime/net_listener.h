// What the services `net.listen` starts share: the socket it binds, and for
// TCP and WebSocket servers the accept loop that hands each incoming
// connection to the service while the server's closed flag stays clear.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lang/result.h"
#include "net/runtime/closed_flag.h"
#include "lang/value.h"
#include "net/runtime/net_event_queue.h"
#include "net/runtime/net_messages.h"
#include "net/runtime/net_settings.h"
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

// What tells a TCP server from a WebSocket one.
struct ServerKind {
    std::string_view protocol;  // "tcp" or "ws", as the messages name it
    NetEventKind error_event;   // TcpError or WsError
    ValueKind handle;           // TcpServer or WsServer
    Result<std::uint64_t> (*register_server)(ClosedFlag closed);
    void (*remove_server)(std::uint64_t id);
};

// Takes one accepted connection (a non-blocking socket and the peer's
// address); the accepted connections of one server are taken one at a time.
using AcceptedHandler = std::function<void(IoContext&, UniqueFd, const SocketAddress& peer)>;
// Makes a server's handler once the server has its id and its event sender.
using MakeAcceptedHandler =
    std::function<AcceptedHandler(std::uint64_t server, const NetEventSender& sender, const NetSettings& settings)>;

// `net.listen` of a server: binds `bind`, registers the server, counts it as
// an event service and starts its accept loop (a ready loop: a close takes
// effect within 200 ms; a failed accept is posted as
// "{protocol}.accept: {}" and pauses it 50 ms). The server's handle value,
// showing the bound address.
Result<Value> net_server_listen(const ServerKind& kind, const std::string& bind, const MakeAcceptedHandler& make);

// The `close` of a server's handle: its flag set when it is registered, and
// Wake posted; `marked` is the table's result of setting the flag.
Result<Value> net_server_closed(Result<void> marked);

}  // namespace qv
