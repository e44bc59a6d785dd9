// The network side of the event channel to the script's thread: the queue
// made with the network settings, the sender handles tasks keep, and the
// posts that never wait.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lang/result.h"
#include "runtime/net_events.h"

namespace qv {

// The process's queue, made on the first call with `event_queue_limit`
// slots; the settings' error text when they cannot be read.
Result<NetEventChannel*> net_event_queue();

// What a task keeps to post its events.
class NetEventSender {
public:
    explicit NetEventSender(NetEventChannel& channel) noexcept : channel_(&channel) {}
    // Without waiting; false when the event was dropped (counted as rejected).
    bool push(NetEvent event) const { return net_event_channel_push(*channel_, std::move(event)); }

private:
    NetEventChannel* channel_;
};

// An event for a server and a connection (either may be absent).
NetEvent net_event(NetEventKind kind, std::optional<std::uint64_t> server, std::optional<std::uint64_t> connection);
// An error event (TcpError, UdpError, WsError) with its message.
NetEvent net_error_event(NetEventKind kind, std::string message, std::optional<std::uint64_t> server,
                         std::optional<std::uint64_t> connection);

// A sender of the process's queue, or the settings' error text: a service
// that cannot have one does not start.
Result<NetEventSender> net_event_sender();
// Posts `event` through the process's queue (made when needed); false when it
// was dropped, also when the settings cannot be read.
bool net_event_post(NetEvent event);
// Posts a Wake event; the outcome does not matter to the callers.
void net_post_wake();

}  // namespace qv
