// The process-wide table of UDP sockets. Script values hold only an id into
// it; the socket itself is shared by its entry, its receive task and every
// send in progress.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lang/result.h"
#include "net/runtime/closed_flag.h"
#include "net/runtime/guarded_state.h"
#include "net/runtime/id_entries.h"
#include "platform/unique_fd.h"

namespace qv {

inline constexpr std::string_view kUdpStatePoisoned = "UDP state lock is poisoned";

struct UdpSocketEntry {
    std::optional<std::string> destination;  // host, colon, port given to `net.connect`; none when listening
    std::shared_ptr<UniqueFd> socket;        // bound, non-blocking
    ClosedFlag closed;
};

struct UdpStateTable {
    IdEntries<UdpSocketEntry> sockets;
};

GuardedState<UdpStateTable>& udp_state_table();

// "UDP socket limit of {} has been reached" when `limit` sockets exist; the
// entry (and so its socket) is released on an error.
Result<std::uint64_t> udp_socket_insert(UdpSocketEntry entry, std::uint64_t limit);
// A copy of the entry; "udp.send: socket is closed" when there is none.
Result<UdpSocketEntry> udp_socket_lookup(std::uint64_t id);
// Takes the entry out (none when there was none).
Result<std::optional<UdpSocketEntry>> udp_socket_take(std::uint64_t id);
void udp_socket_remove(std::uint64_t id);

}  // namespace qv
