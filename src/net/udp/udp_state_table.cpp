/*
 * Keeps UDP socket entries by id behind one lock. A lookup returns a copy and a close takes the
 * entry out, so the socket lives on while a copy still shares it.
 */
#include "net/udp/udp_state_table.h"

#include "net/runtime/net_messages.h"

namespace qv {

GuardedState<UdpStateTable>& udp_state_table() {
    // Never freed: tasks use it while the process ends.
    static auto* table = new GuardedState<UdpStateTable>();
    return *table;
}

Result<std::uint64_t> udp_socket_insert(UdpSocketEntry entry, std::uint64_t limit) {
    return locked_insert(udp_state_table(), &UdpStateTable::sockets, std::move(entry), limit, kUdpStatePoisoned,
                         "UDP socket");
}

Result<UdpSocketEntry> udp_socket_lookup(std::uint64_t id) {
    auto entry = locked_copy(udp_state_table(), &UdpStateTable::sockets, id, kUdpStatePoisoned);
    if (!entry) return fail(std::move(entry).error());
    // Two failures are told apart: a poisoned lock, returned above with its own text, and an id
    // without an entry, reported as a closed socket.
    if (!entry.value()) return fail(net_closed_error_text("udp.send", "socket"));
    return std::move(*entry.value());
}

Result<std::optional<UdpSocketEntry>> udp_socket_take(std::uint64_t id) {
    return locked_take(udp_state_table(), &UdpStateTable::sockets, id, kUdpStatePoisoned);
}

void udp_socket_remove(std::uint64_t id) { locked_remove(udp_state_table(), &UdpStateTable::sockets, id); }

}  // namespace qv
