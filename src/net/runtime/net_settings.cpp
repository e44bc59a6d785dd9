/*
 * Builds the limits from the environment on top of the struct's initial values and stops at the
 * first variable that fails. The first result, good or bad, is kept for the process, and the
 * message limit is looked up in that kept result.
 */
#include "net/runtime/net_settings.h"

#include "runtime/env_settings.h"

namespace qv {

Result<NetSettings> net_settings_from_env() {
    NetSettings s;
    // Counts from 1 to their largest value, in the order they are checked.
    struct Count {
        const char* variable;
        std::uint64_t NetSettings::*field;
        std::uint64_t most;
    };
    static constexpr Count kCounts[] = {
        {"QV_NET_EVENT_QUEUE", &NetSettings::event_queue_limit, 65536},
        {"QV_NET_CONNECTION_LIMIT", &NetSettings::connection_limit, 65536},
        {"QV_NET_MESSAGE_LIMIT", &NetSettings::message_limit, 16777216},
        {"QV_NET_WRITE_QUEUE", &NetSettings::write_queue_limit, 8192},
        {"QV_NET_EVENT_QUEUE_BYTES", &NetSettings::event_queue_bytes_limit, 17179869184},
    };
    for (const Count& count : kCounts) {
        // The field still holds its initial value here, such as 4096 for event_queue_limit, and is
        // overwritten only after a successful read.
        auto read = env_read_count(count.variable, s.*count.field, count.most);
        if (!read) return fail(std::move(read).error());
        s.*count.field = read.value();
    }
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
