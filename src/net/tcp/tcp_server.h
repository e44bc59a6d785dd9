// TCP servers: the listener `net.listen` binds, the accept loop that
// registers each connection, and each connection's read and write tasks,
// which turn what happens on the socket into events for the script's thread.
#pragma once

#include <cstdint>
#include <string>

#include "lang/result.h"
#include "lang/value.h"

namespace qv {

// `net.listen` with type "tcp": binds `bind`, registers the server, counts
// it as an event service and starts its accept loop; the TcpServer value.
Result<Value> tcp_listen(const std::string& bind);

// Marks the server closed: its accept loop ends within 200 ms. True also
// for an id that is not registered.
Result<Value> tcp_server_close(std::uint64_t id);

}  // namespace qv
