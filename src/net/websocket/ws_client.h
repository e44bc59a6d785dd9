// WebSocket client connections: `net.connect` with type "ws" checks the URL,
// waits for the connection and its opening handshake within the I/O time
// limit, registers the connection and starts its tasks.
#pragma once

#include <string>

#include "lang/result.h"
#include "lang/value.h"
#include "net/websocket/ws_stream.h"

namespace qv {

// The WsSocket value, showing the URL's host and port; the connection counts
// as an event service until its read task ends.
Result<Value> ws_connect(const std::string& url);

// Where a URL leads under the client's rules: only `ws` URLs with a host;
// the port is the URL's or 80.
Result<WsClientTarget> ws_client_target(const std::string& url);

}  // namespace qv
