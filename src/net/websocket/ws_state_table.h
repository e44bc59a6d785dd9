// The process-wide table of WebSocket servers and connections, and the item
// of a connection's write queue. Script values hold only an id into it; the
// streams belong to each connection's read and write tasks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <variant>
#include <vector>

#include "lang/result.h"
#include "net/runtime/closed_flag.h"
#include "net/runtime/guarded_state.h"
#include "net/runtime/id_entries.h"
#include "net/runtime/write_queue.h"

namespace qv {

inline constexpr std::string_view kWsStatePoisoned = "WebSocket state lock is poisoned";

// One item of a connection's write queue: a text or binary message, or the
// closing handshake. (The protocol layer answers pings itself, from the read
// side, so no pong goes through the queue.)
struct WsText {
    std::string text;
};
struct WsBinary {
    std::vector<std::uint8_t> bytes;
};
struct WsClose {};
using WsOutbound = std::variant<WsText, WsBinary, WsClose>;

struct WsConnectionEntry {
    WriteQueueSender<WsOutbound> writer;
    ClosedFlag closed;
};

struct WsStateTable {
    IdEntries<ClosedFlag> servers;
    IdEntries<WsConnectionEntry> connections;
};

GuardedState<WsStateTable>& ws_state_table();

Result<std::uint64_t> ws_server_register(ClosedFlag closed);
void ws_server_remove(std::uint64_t id);
// "WebSocket connection limit of {} has been reached" when `limit`
// connections exist (accepted and client ones together).
Result<std::uint64_t> ws_connection_insert(WsConnectionEntry entry, std::uint64_t limit);
// A copy of the entry, none when there is none.
Result<std::optional<WsConnectionEntry>> ws_connection_lookup(std::uint64_t id);
// Takes the entry out (none when there was none).
Result<std::optional<WsConnectionEntry>> ws_connection_take(std::uint64_t id);
void ws_connection_remove(std::uint64_t id);

}  // namespace qv
