// WebSocket client connections: `net.connect` with type "ws" checks the URL,
// waits for the connection and its opening handshake within the I/O time
// limit, registers the connection and starts its tasks.
#pragma once

#include <string>

#include "lang/result.h"
#include "lang/value.h"

namespace qv {

// The WsSocket value, showing the URL's host and port; the connection counts
// as an event service until its read task ends.
Result<Value> ws_connect(const std::string& url);

}  // namespace qv
