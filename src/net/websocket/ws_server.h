// WebSocket servers: `net.listen` with type "ws" binds the listener,
// registers the server and starts its accept loop, which hands each
// connection to the opening handshake with the route check.
#pragma once

#include <string>

#include "lang/result.h"
#include "lang/value.h"

namespace qv {

// The WsServer value, showing the bound address; the server counts as an
// event service until its accept loop ends.
Result<Value> ws_listen(const std::string& bind, const std::string& route);

}  // namespace qv
