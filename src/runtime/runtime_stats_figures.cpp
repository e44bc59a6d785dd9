// The I/O runtime's, the task executor's and the timer runtime's figures for
// the runtime statistics, read without making any of them.
#include "runtime/runtime_stats_figures.h"

#include "runtime/blocking_pool.h"
#include "runtime/env_settings.h"
#include "runtime/io_runtime.h"
#include "runtime/task_executor.h"
#include "runtime/timers.h"
#include "vm/runtime_stats.h"

namespace qv {
namespace {

// Each counter is loaded separately while the runtimes may be working, so the figures can be a
// moment apart and need not add up.
IoStatsFigures io_figures() {
    IoStatsFigures f;
    f.async_runtime_started = io_runtime_started();
    const IoCounters& io = io_counters();
    f.async_active = io.active.load();
    f.async_completed = io.completed.load();
    f.async_failed = io.failed.load();
    f.async_timeouts = io.timeouts.load();
    f.async_rejected = io.rejected.load();
    // Looks only at a pool that already exists, so asking for statistics does not create one;
    // without a pool the blocking figures keep their defaults.
    if (const BlockingPoolState* pool = blocking_pool_state_if_created()) {
        f.blocking_pool_started = true;
        f.blocking_queued = pool->queued.load();
        f.blocking_running = pool->running.load();
        f.blocking_completed = pool->completed.load();
        f.blocking_rejected = pool->rejected.load();
        f.blocking_timeouts = pool->timeouts.load();
        f.blocking_shutdown = pool->shutdown.load();
    }
    // Settings that cannot be had are no error here: config is left as it was constructed.
    if (auto settings = io_settings_current()) {
        const IoRuntimeConfig& c = settings.value();
        f.config = IoSettingsFigures{c.workers, c.blocking_workers, c.blocking_queue, c.timeout_ms,
                                     c.shutdown_timeout_ms};
    }
    return f;
}

TaskStatsFigures task_figures() {
    TaskStatsFigures f;
    // True once task_executor_get has tried to start the executor, even if no worker thread could
    // be made.
    f.executor_started = task_executor_init_has_run();
    // These two come from the settings functions, not from an executor, so they can be told before
    // the first task.
    f.queue_limit = task_queue_limit();
    f.workers = task_worker_count();
    const TaskCounters& c = task_counters();
    f.queued = c.queued.load();
    f.running = c.running.load();
    f.completed = c.completed.load();
    f.rejected = c.rejected.load();
    return f;
}

TimerStatsFigures timer_figures() {
    const TimerRuntimeCounts counts = timer_runtime_counts();
    TimerStatsFigures f;
    f.runtime_started = counts.started;
    f.active = counts.live;
    f.queued = counts.heap;
    // Before the timer runtime starts, the limit is taken from timer_limit() instead of the
    // counts.
    f.limit = counts.started ? counts.limit : timer_limit();
    f.event_queue_limit = timer_event_queue_limit();
    return f;
}

}  // namespace

// Only installs the functions; the figures are read when a provider is called, not here.
void provide_runtime_stats() {
    StatsProviders& providers = stats_providers();
    providers.io = io_figures;
    providers.task = task_figures;
    providers.timer = timer_figures;
}

}  // namespace qv
