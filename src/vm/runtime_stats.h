// Runtime statistics (QV.stats()): one object describing the process now.
//
// The shared services live in higher layers, so each group of figures comes
// from a provider function its subsystem sets when it registers. A group
// whose provider is not set shows what a process that never used that
// subsystem shows: not started, counters 0, the settings' fallback values.
// Providers read without starting anything and never fail; every counter is
// shown limited to the largest Int.
#pragma once

#include <cstdint>
#include <optional>

#include "lang/result.h"
#include "lang/value.h"
#include "vm/pool_counters.h"

namespace qv {

class Vm;

struct IoSettingsFigures {
    std::uint64_t async_workers = 0;
    std::uint64_t blocking_workers = 0;
    std::uint64_t blocking_queue_limit = 0;
    std::uint64_t default_timeout_ms = 0;
    std::uint64_t shutdown_timeout_ms = 0;
};

struct IoStatsFigures {
    bool async_runtime_started = false;
    std::uint64_t async_active = 0, async_completed = 0, async_failed = 0, async_timeouts = 0, async_rejected = 0;
    bool blocking_pool_started = false;
    std::uint64_t blocking_queued = 0, blocking_running = 0, blocking_completed = 0, blocking_rejected = 0,
                  blocking_timeouts = 0;
    bool blocking_shutdown = false;
    // The settings in force; none when they cannot be read (the fallbacks show).
    std::optional<IoSettingsFigures> config;
};

struct TaskStatsFigures {
    bool executor_started = false;
    std::uint64_t queue_limit = 0, workers = 0;  // the capped readers, read now
    std::uint64_t queued = 0, running = 0, completed = 0, rejected = 0;
};

struct TimerStatsFigures {
    bool runtime_started = false;
    std::uint64_t active = 0, queued = 0;
    std::uint64_t limit = 0, event_queue_limit = 0;
};

struct NetSettingsFigures {
    std::uint64_t event_queue_limit = 0, connection_limit = 0, message_limit = 0, write_queue_limit = 0,
                  idle_ttl_ms = 0;
};

struct NetStatsFigures {
    bool runtime_started = false;
    std::uint64_t web_services = 0, event_services = 0;
    // The event channel's capacity and counters, once it exists.
    std::optional<std::uint64_t> event_queue_capacity;
    std::uint64_t event_queue_queued = 0, event_queue_sent = 0, event_queue_rejected = 0;
    std::optional<NetSettingsFigures> settings;  // none: cannot be read
};

struct HttpSettingsFigures {
    bool enabled = true;
    std::uint64_t pool_limit = 32, idle_ttl_ms = 300000, slow_ms = 0;  // the fallbacks
};

struct HttpStatsFigures {
    bool pool_started = false;
    std::uint64_t entries = 0;
    PoolCounterFigures counters;
    Result<HttpSettingsFigures> config = HttpSettingsFigures{};
};

struct MysqlSettingsFigures {  // initialised to the fallbacks
    bool enabled = true;
    std::uint64_t pool_limit = 16, min_connections = 0, max_connections = 8, idle_ttl_ms = 300000,
                  connect_timeout_ms = 5000, query_timeout_ms = 30000, slow_ms = 0;
};

struct MysqlStatsFigures {
    bool pool_started = false;
    std::uint64_t entries = 0, connections = 0, idle_connections = 0;
    PoolCounterFigures counters;
    std::uint64_t transactions_active = 0, transactions_started = 0, transactions_committed = 0,
                  transactions_rolled_back = 0, transactions_closed = 0, transactions_failed = 0;
    Result<MysqlSettingsFigures> config = MysqlSettingsFigures{};
};

struct BytesStatsFigures {
    Result<std::uint64_t> limit = std::uint64_t{16'777'216};
};

struct FfiStatsFigures {
    std::uint64_t open_libraries = 0, buffers = 0, buffer_bytes = 0;
};

// The calling thread's compiled-file and template-fragment caches.
struct CacheStatsFigures {
    std::uint64_t compiled_file_entries = 0, compiled_file_bytes = 0, compiled_file_hits = 0,
                  compiled_file_misses = 0, compiled_file_invalidations = 0, compiled_file_evictions = 0,
                  compiled_file_fingerprint_checks = 0;
    std::uint64_t template_fragment_entries = 0, template_fragment_bytes = 0, template_fragment_hits = 0,
                  template_fragment_misses = 0, template_fragment_evictions = 0, template_fragment_bypassed = 0;
};

// One provider per group, each set by its subsystem before the first script
// runs (from its registration or the host's start).
struct StatsProviders {
    IoStatsFigures (*io)() = nullptr;
    TaskStatsFigures (*task)() = nullptr;
    TimerStatsFigures (*timer)() = nullptr;
    NetStatsFigures (*net)() = nullptr;
    HttpStatsFigures (*http)() = nullptr;
    MysqlStatsFigures (*mysql)() = nullptr;
    BytesStatsFigures (*bytes)() = nullptr;
    FfiStatsFigures (*ffi)() = nullptr;
    CacheStatsFigures (*cache)() = nullptr;
};
StatsProviders& stats_providers();

// The statistics object.
Value runtime_stats(const Vm& vm);

}  // namespace qv
