// The records the network runtime sends to the script thread, the one
// process-wide channel that carries them, and what the script thread knows
// of the network runtime's services.
//
// The network runtime lives in a layer above this one: it makes the channel
// with its own settings, pushes events onto it, and tells the event loop
// through NetServiceHooks whether services remain.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lang/result.h"
#include "runtime/channel.h"
#include "vm/vm.h"

namespace qv {

enum class NetEventKind : std::uint8_t {
    TcpAccepted = 0,  // server, connection, handle text
    TcpData = 1,      // connection, handle text, payload
    TcpClosed = 2,    // connection, handle text
    TcpError = 3,     // message, optional server, optional connection
    UdpData = 4,      // socket (connection), sender address (text), payload
    UdpError = 5,     // socket (connection), message
    WsAccepted = 6,   // server, socket (connection), handle text
    WsData = 7,       // socket (connection), handle text, payload
    WsClosed = 8,     // socket (connection), handle text
    WsError = 9,      // message, optional server, optional socket (connection)
    Wake = 10,        // a service ended or a handle was closed: a waiting loop looks again
};

struct NetEvent {
    NetEventKind kind = NetEventKind::Wake;
    std::optional<std::uint64_t> server;
    std::optional<std::uint64_t> connection;  // connection or socket number
    std::string text;                         // handle text, or the UDP sender's address
    std::vector<std::uint8_t> payload;
    std::string message;                      // error kinds
};

class NetEventChannel {
public:
    NetEventChannel(std::size_t capacity, std::uint64_t byte_limit) : channel(capacity), bytes_limit(byte_limit) {}
    BoundedChannel<NetEvent> channel;
    // The bytes the queued events hold, and how many they may hold: an event
    // that would pass the limit is refused as one past the capacity is,
    // unless the queue holds nothing (so any one event fits).
    std::atomic<std::uint64_t> bytes_held{0};
    const std::uint64_t bytes_limit;
    std::atomic<std::uint64_t> queued{0};  // taken off by the event loop as it receives
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> rejected{0};
};

// The channel, made by the first call with that capacity and byte limit;
// later calls get the same channel whatever they ask for.
NetEventChannel& net_event_channel_create(std::size_t capacity, std::uint64_t byte_limit);
// Null until it has been made.
NetEventChannel* net_event_channel();
// Queues the event without waiting; false when it was dropped (full),
// counted as rejected.
bool net_event_channel_push(NetEventChannel& channel, NetEvent event);
// The same on the process's channel; false also while it does not exist.
bool net_event_push(NetEvent event);
// Takes the oldest event off the channel, waiting until `deadline` at most
// (none: not at all).
std::optional<NetEvent> net_event_channel_take(NetEventChannel& channel,
                                               std::optional<std::chrono::steady_clock::time_point> deadline);

// What the network runtime answers about its services; until it installs
// its own, no service exists.
struct NetServiceHooks {
    bool (*event_services_active)() = nullptr;  // TCP, UDP or WebSocket services with script events
    bool (*has_active_services)() = nullptr;    // any service, web servers included
    Result<void> (*runner_wait)() = nullptr;    // blocks until every service has ended
};
void set_net_service_hooks(const NetServiceHooks& hooks);
bool net_event_services_active();
bool net_has_active_services();
Result<void> net_runner_wait();

// Runs the callback an event is for (kinds 0 to 9) on `vm`'s thread;
// Wake does nothing.
void net_event_dispatch(Vm& vm, NetEvent event);

}  // namespace qv
