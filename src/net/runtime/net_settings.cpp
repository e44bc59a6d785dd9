#include "net/runtime/net_settings.h"

#include "runtime/env_settings.h"

namespace qv {

Result<NetSettings> net_settings_from_env() {
    NetSettings s;
    auto event_queue = env_read_count("QV_NET_EVENT_QUEUE", s.event_queue_limit, 65536);
    if (!event_queue) return fail(std::move(event_queue).error());
    s.event_queue_limit = event_queue.value();
    auto connections = env_read_count("QV_NET_CONNECTION_LIMIT", s.connection_limit, 65536);
    if (!connections) return fail(std::move(connections).error());
    s.connection_limit = connections.value();
    auto message = env_read_count("QV_NET_MESSAGE_LIMIT", s.message_limit, 16777216);
    if (!message) return fail(std::move(message).error());
    s.message_limit = message.value();
    auto write_queue = env_read_count("QV_NET_WRITE_QUEUE", s.write_queue_limit, 8192);
    if (!write_queue) return fail(std::move(write_queue).error());
    s.write_queue_limit = write_queue.value();
    auto idle = env_read_nonnegative("QV_NET_IDLE_TTL_MS", 0);
    if (!idle) return fail(std::move(idle).error());
    s.idle_ttl_ms = idle.value();
    return s;
}

const Result<NetSettings>& net_settings() {
    // Never freed: service threads read it while the process ends.
    static const Result<NetSettings>* kept = new Result<NetSettings>(net_settings_from_env());
    return *kept;
}

Result<std::uint64_t> net_message_limit() {
    const Result<NetSettings>& s = net_settings();
    if (!s) return fail(s.error());
    return s.value().message_limit;
}

}  // namespace qv
