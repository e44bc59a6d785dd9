/*
 * Makes the process's one event channel from the network settings on first use and leads posts
 * from any thread into it. Senders and direct posts both go through `net_event_queue`, so
 * unreadable settings surface as an error text for a sender and as false for a post.
 */
#include "net/runtime/net_event_queue.h"

#include "net/runtime/net_settings.h"

namespace qv {

Result<NetEventChannel*> net_event_queue() {
    // The static's initialiser runs once, even when several threads arrive together. A settings
    // failure is kept as well and is not retried. The result is never deleted, so references to it
    // stay valid while the process ends.
    static const Result<NetEventChannel*>* kept = [] {
        const Result<NetSettings>& settings = net_settings();
        if (!settings) return new Result<NetEventChannel*>(fail(settings.error()));
        return new Result<NetEventChannel*>(&net_event_channel_create(settings.value().event_queue_limit,
                                                                          settings.value().event_queue_bytes_limit));
    }();
    return *kept;
}

NetEvent net_event(NetEventKind kind, std::optional<std::uint64_t> server, std::optional<std::uint64_t> connection) {
    NetEvent event;
    event.kind = kind;
    event.server = server;
    event.connection = connection;
    return event;
}

NetEvent net_error_event(NetEventKind kind, std::string message, std::optional<std::uint64_t> server,
                         std::optional<std::uint64_t> connection) {
    NetEvent event = net_event(kind, server, connection);
    event.message = std::move(message);
    return event;
}

Result<NetEventSender> net_event_sender() {
    const Result<NetEventChannel*>& queue = net_event_queue();
    if (!queue) return fail(queue.error());
    return NetEventSender(*queue.value());
}

bool net_event_post(NetEvent event) {
    const Result<NetEventChannel*>& queue = net_event_queue();
    return queue && net_event_channel_push(*queue.value(), std::move(event));
}

void net_post_wake() {
    NetEvent wake;
    wake.kind = NetEventKind::Wake;
    (void)net_event_post(std::move(wake));
}

}  // namespace qv
