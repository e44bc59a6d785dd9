// The counters a pool of connections keeps (the HTTP client's, mysql's) and
// the figures of them QV.stats() shows.
#pragma once

#include <atomic>
#include <cstdint>

namespace qv {

struct PoolCounterFigures {
    std::uint64_t hits = 0, misses = 0, created = 0, evicted = 0, bypassed = 0, build_failed = 0, slow_calls = 0;
};

// Bumped from any thread with relaxed order; read together only for the
// statistics, where a figure a moment old is good enough.
struct PoolCounters {
    std::atomic<std::uint64_t> hits{0};
    std::atomic<std::uint64_t> misses{0};
    std::atomic<std::uint64_t> created{0};
    std::atomic<std::uint64_t> evicted{0};
    std::atomic<std::uint64_t> bypassed{0};
    std::atomic<std::uint64_t> build_failed{0};
    std::atomic<std::uint64_t> slow_calls{0};

    PoolCounterFigures figures() const {
        return {hits.load(),     misses.load(),       created.load(),   evicted.load(),
                bypassed.load(), build_failed.load(), slow_calls.load()};
    }
};

}  // namespace qv
