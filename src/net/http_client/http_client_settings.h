// The HTTP client pool's settings, read once from the environment, and its
// counters, which the runtime statistics read at any time.
#pragma once

#include <cstdint>

#include "lang/result.h"
#include "vm/pool_counters.h"

namespace qv {

struct HttpClientSettings {
    bool enabled = true;
    std::uint64_t pool_limit = 32;
    std::uint64_t idle_ttl_ms = 300000;  // 0: entries never expire by age
    std::uint64_t slow_ms = 0;           // 0: no slow-call line
};

// Reads QV_HTTP_CLIENT_POOL, QV_HTTP_CLIENT_POOL_LIMIT, QV_HTTP_CLIENT_IDLE_TTL_MS
// and QV_HTTP_SLOW_MS as they are now; the first bad one is the error.
Result<HttpClientSettings> http_client_settings_from_env();
// The first reading, record or error, kept for the life of the process.
const Result<HttpClientSettings>& http_client_settings();

PoolCounters& http_client_counters();

}  // namespace qv
