// The network limits every TCP, UDP and WebSocket service works under, read
// once from the environment and kept, or kept as the reading's error text.
#pragma once

#include <cstdint>

#include "lang/result.h"

namespace qv {

struct NetSettings {
    std::uint64_t event_queue_limit = 4096;   // QV_NET_EVENT_QUEUE: capacity of the event queue
    std::uint64_t connection_limit = 4096;    // QV_NET_CONNECTION_LIMIT: open connections per table
    std::uint64_t message_limit = 1048576;    // QV_NET_MESSAGE_LIMIT: largest message sent or received
    std::uint64_t write_queue_limit = 1024;   // QV_NET_WRITE_QUEUE: each connection's outgoing queue
    std::uint64_t idle_ttl_ms = 0;            // QV_NET_IDLE_TTL_MS: a reader's idle limit; 0: none
    // QV_NET_EVENT_QUEUE_BYTES: the bytes undelivered events may hold (64 MiB)
    std::uint64_t event_queue_bytes_limit = 67108864;
};

// The settings of the process: read on the first call, the first invalid
// variable's text ever after when the reading failed.
const Result<NetSettings>& net_settings();
Result<std::uint64_t> net_message_limit();

// One reading of the environment as it is now (the process keeps the first).
Result<NetSettings> net_settings_from_env();

}  // namespace qv
