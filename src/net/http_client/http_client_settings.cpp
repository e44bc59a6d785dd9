/*
 * Gathers the settings of the client pool and the slow-call line from four environment variables,
 * stopping at the first that fails to read, and hands out one settings result and one counters
 * object for the whole process. Both are function-local statics, built once on first use even when
 * threads race, so a variable changed later does not alter the kept result.
 */
#include "net/http_client/http_client_settings.h"

#include <string>

#include "runtime/env_settings.h"

namespace qv {
Result<HttpClientSettings> http_client_settings_from_env() {
    HttpClientSettings s;
    auto enabled = env_read_switch("QV_HTTP_CLIENT_POOL", true);
    if (!enabled) return fail(std::move(enabled).error());
    s.enabled = enabled.value();
    auto limit = env_int_in_range("QV_HTTP_CLIENT_POOL_LIMIT", 32, 1, 1024);
    if (!limit) return fail(std::move(limit).error());
    s.pool_limit = limit.value();
    auto ttl = env_read_nonnegative("QV_HTTP_CLIENT_IDLE_TTL_MS", 300000);
    if (!ttl) return fail(std::move(ttl).error());
    s.idle_ttl_ms = ttl.value();
    auto slow = env_read_nonnegative("QV_HTTP_SLOW_MS", 0);
    if (!slow) return fail(std::move(slow).error());
    s.slow_ms = slow.value();
    return s;
}

const Result<HttpClientSettings>& http_client_settings() {
    static const Result<HttpClientSettings> settings = http_client_settings_from_env();
    return settings;
}

PoolCounters& http_client_counters() {
    static PoolCounters counters;
    return counters;
}

}  // namespace qv
