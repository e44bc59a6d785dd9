/*
 * Puts every access to the process-wide servers and connections through the locked helpers, so
 * callers never handle the lock. Operations that return a result share one text for a poisoned
 * lock.
 */
#include "net/websocket/ws_state_table.h"

namespace qv {

GuardedState<WsStateTable>& ws_state_table() {
    // Never freed: tasks use it while the process ends.
    static auto* table = new GuardedState<WsStateTable>();
    return *table;
}

Result<std::uint64_t> ws_server_register(ClosedFlag closed) {
    // UINT64_MAX as the limit leaves the number of servers unbounded in practice.
    return locked_insert(ws_state_table(), &WsStateTable::servers, std::move(closed), UINT64_MAX, kWsStatePoisoned,
                         "WebSocket server");
}

void ws_server_remove(std::uint64_t id) { locked_remove(ws_state_table(), &WsStateTable::servers, id); }

Result<std::uint64_t> ws_connection_insert(WsConnectionEntry entry, std::uint64_t limit) {
    return locked_insert(ws_state_table(), &WsStateTable::connections, std::move(entry), limit, kWsStatePoisoned,
                         "WebSocket connection");
}

Result<std::optional<WsConnectionEntry>> ws_connection_lookup(std::uint64_t id) {
    return locked_copy(ws_state_table(), &WsStateTable::connections, id, kWsStatePoisoned);
}

Result<std::optional<WsConnectionEntry>> ws_connection_take(std::uint64_t id) {
    // ws_socket_close relies on this to end a connection: whoever takes the entry is the one that
    // queues the close.
    return locked_take(ws_state_table(), &WsStateTable::connections, id, kWsStatePoisoned);
}

// The entry may be gone already, since the read task calls this at its end even after a script's
// close took it.
void ws_connection_remove(std::uint64_t id) { locked_remove(ws_state_table(), &WsStateTable::connections, id); }

}  // namespace qv
