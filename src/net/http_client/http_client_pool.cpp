/*
 * Hands out clients from a process-wide map and keeps that map small. A request first sweeps
 * expired entries and looks up its key under the mutex; on a miss it builds a client with the
 * mutex released, then locks again and looks once more before inserting. Callers receive shared
 * ownership, so removing an entry does not end a transfer that still holds its client.
 */
#include "net/http_client/http_client_pool.h"

#include <atomic>
#include <mutex>

#include "net/http_client/http_client_settings.h"

namespace qv {
namespace {

struct HttpClientPool {
    std::mutex mutex;
    HttpPoolMap entries;
};

// Null until pool() first runs, so that the figures can be read without creating the pool.
std::atomic<HttpClientPool*> started_pool{nullptr};

HttpClientPool& pool() {
    // Never destroyed: requests on other threads may outlive static destruction.
    static HttpClientPool* made = [] {
        auto* p = new HttpClientPool;
        started_pool.store(p, std::memory_order_release);
        return p;
    }();
    return *made;
}

// The caller holds the mutex. An empty map is left alone, and of equally old entries the first in
// key order goes.
void evict_oldest(HttpPoolMap& entries) {
    auto oldest = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->second.last_use < oldest->second.last_use) oldest = it;
    if (oldest == entries.end()) return;
    entries.erase(oldest);
    http_client_counters().evicted.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void http_client_pool_sweep_idle(HttpPoolMap& entries, HttpPoolClock::time_point now, std::uint64_t idle_ttl_ms) {
    if (idle_ttl_ms == 0) return;
    const auto ttl = std::chrono::milliseconds(
        idle_ttl_ms > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 2)
            ? std::chrono::milliseconds::max().count() / 2
            : static_cast<std::int64_t>(idle_ttl_ms));
    std::uint64_t removed = 0;
    for (auto it = entries.begin(); it != entries.end();) {
        // The time was read before the lock was taken, so another thread may have stamped a later
        // use; that counts as no idle time instead of a negative one.
        const auto idle = now > it->second.last_use ? now - it->second.last_use : HttpPoolClock::duration::zero();
        if (idle >= ttl) {
            it = entries.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    if (removed) http_client_counters().evicted.fetch_add(removed, std::memory_order_relaxed);
}

Result<HttpClientRef> http_client_acquire(const HttpClientKey& key) {
    const Result<HttpClientSettings>& settings = http_client_settings();
    if (!settings) return fail(settings.error());
    const HttpClientSettings& s = settings.value();
    PoolCounters& counters = http_client_counters();
    if (!s.enabled || key.cookie_store) {
        counters.bypassed.fetch_add(1, std::memory_order_relaxed);
        return build_http_client(key);
    }

    const HttpPoolClock::time_point now = HttpPoolClock::now();
    HttpClientPool& p = pool();
    {
        std::lock_guard lock(p.mutex);
        // The sweep comes before the lookup, so an expired client is not handed out.
        http_client_pool_sweep_idle(p.entries, now, s.idle_ttl_ms);
        if (auto it = p.entries.find(key); it != p.entries.end()) {
            it->second.last_use = now;
            counters.hits.fetch_add(1, std::memory_order_relaxed);
            return it->second.client;
        }
    }
    // Built without the lock: building may take a while.
    counters.misses.fetch_add(1, std::memory_order_relaxed);
    auto built = build_http_client(key);
    if (!built) return fail(std::move(built).error());
    counters.created.fetch_add(1, std::memory_order_relaxed);

    // The lock is declared after built, so a client dropped below is destroyed once the mutex is
    // free again.
    std::lock_guard lock(p.mutex);
    if (auto it = p.entries.find(key); it != p.entries.end()) {
        // Another request put one there meanwhile: use that, drop ours.
        it->second.last_use = now;
        counters.hits.fetch_add(1, std::memory_order_relaxed);
        return it->second.client;
    }
    http_client_pool_sweep_idle(p.entries, now, s.idle_ttl_ms);
    // With a limit of 4 and 4 entries, one leaves and the new client makes 4 again.
    if (p.entries.size() >= s.pool_limit) evict_oldest(p.entries);
    p.entries.emplace(key, HttpPoolEntry{built.value(), now});
    return built.value();
}

HttpPoolFigures http_client_pool_figures() {
    HttpPoolFigures f;
    HttpClientPool* p = started_pool.load(std::memory_order_acquire);
    if (!p) return f;
    f.started = true;
    std::lock_guard lock(p->mutex);
    f.entries = p->entries.size();
    return f;
}

}  // namespace qv
