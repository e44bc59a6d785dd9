// The process-wide pool of HTTP clients, one per key, reused across
// requests, threads and scripts; entries expire after an idle time and the
// least recently used one makes room when the pool is full.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>

#include "lang/result.h"
#include "net/http_client/http_client.h"

namespace qv {

using HttpPoolClock = std::chrono::steady_clock;

struct HttpPoolEntry {
    HttpClientRef client;
    HttpPoolClock::time_point last_use;
};
using HttpPoolMap = std::map<HttpClientKey, HttpPoolEntry, HttpClientKeyLess>;

// Removes the entries idle for `idle_ttl_ms` or longer (none when it is 0),
// counting them as evicted.
void http_client_pool_sweep_idle(HttpPoolMap& entries, HttpPoolClock::time_point now, std::uint64_t idle_ttl_ms);

// The client for a request: pooled by key, or (pool switched off, cookie
// store asked for) a fresh one for this request alone.
Result<HttpClientRef> http_client_acquire(const HttpClientKey& key);

struct HttpPoolFigures {
    bool started = false;
    std::uint64_t entries = 0;
};
HttpPoolFigures http_client_pool_figures();

}  // namespace qv
