// The WebSocket protocol side of the service, on Boost.Beast (the only file
// that includes it): the server side of the opening handshake with its
// route check, the client side of it, and the read and write tasks that
// drive an open connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lang/result.h"
#include "net/runtime/closed_flag.h"
#include "net/runtime/net_event_queue.h"
#include "net/websocket/ws_state_table.h"
#include "platform/unique_fd.h"
#include "runtime/io_runtime.h"

namespace qv {

// The limits a connection works under, read from the network settings when
// its server starts or its client connects.
struct WsLimits {
    std::uint64_t connection_limit = 0;
    std::uint64_t message_limit = 0;
    std::uint64_t write_queue_limit = 0;
    std::uint64_t idle_ttl_ms = 0;
};

// What a server hands each accepted connection.
struct WsServerSide {
    std::uint64_t server = 0;
    std::string route;  // the request path the handshake must name, exactly
    NetEventSender sender;
    WsLimits limits;
};

// Runs the server side of the opening handshake on an accepted socket; the
// handshake must end within the I/O time limit. A request for another path
// is answered 404 with "WebSocket route does not exist". Once the handshake
// is done the connection is registered, announced with WsAccepted and driven
// by its tasks; what fails on the way is posted as the server's WsError.
void ws_accept_connection(IoContext& context, UniqueFd socket, std::string peer, std::shared_ptr<const WsServerSide> side);

// An open client connection whose tasks have not started yet.
struct WsClientStream;

struct WsClientTarget {
    std::string url;          // as the script gave it, for messages
    std::string address;      // host, colon, port: what is resolved and connected to
    std::string host_header;  // the URL's host, and its port when it names one
    std::string request_target;  // path and query
};

// Connects and runs the client side of the opening handshake:
// "net.connect(ws): Handshake failed with `{url}`: {}" when any of it fails.
IoOperation<std::shared_ptr<WsClientStream>> ws_client_handshake(WsClientTarget target);

// What the read and write tasks of one registered connection need.
struct WsTaskSetup {
    std::optional<std::uint64_t> server;  // none for a client connection
    std::uint64_t id = 0;
    std::string peer;
    NetEventSender sender;
    ClosedFlag closed;
    WriteQueueSender<WsOutbound> writer;   // the read task's, for the Close of its end
    WriteQueueReceiver<WsOutbound> queue;  // the write task's
    std::uint64_t message_limit = 0;
    std::uint64_t idle_ttl_ms = 0;
    bool counted = false;  // the read task ends an event service (client connections)
};

// Starts the write task, then the read task, of a client connection:
// "ws.socket: failed to start the write task: {}" or "... the read task: {}".
Result<void> ws_client_start(std::shared_ptr<WsClientStream> stream, WsTaskSetup setup);

}  // namespace qv
