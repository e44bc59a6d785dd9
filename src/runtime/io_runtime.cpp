#include "runtime/io_runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <exception>
#include <optional>
#include <thread>

#include "platform/thread_name.h"
#include "runtime/blocking_pool.h"
#include "runtime/env_settings.h"
#include "runtime/io_loop.h"

namespace qv {

namespace asio = boost::asio;

// One event loop per worker: each "qv-io" thread runs an io_context of its
// own. Operations are handed to the loops in turn, and what an operation
// makes (a connection's socket and its tasks) stays on the loop it was
// made on, so a connection's handlers run on one thread and wake no other.
// The objects keep their strands: threads outside the loop (script
// threads, other loops) still start operations on them.
// One event loop per worker: each "qv-io" thread runs a loop of its own.
// Operations are handed to the loops in turn, and what an operation makes (a
// connection's socket and its tasks) stays on the loop it was made on, so a
// connection's handlers run on one thread and wake no other. The objects
// keep their strands: threads outside the loop (script threads, other
// loops) still start operations on them.
class IoRuntime {
public:
    explicit IoRuntime(IoRuntimeConfig c) : config(c) {
        const std::uint64_t count = config.workers == 0 ? 1 : config.workers;
        for (std::uint64_t i = 0; i < count; ++i) loops.push_back(std::make_unique<IoLoop>());
    }
    asio::io_context& next_loop() noexcept {
        return loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()]->context();
    }

    const IoRuntimeConfig config;
    std::vector<std::unique_ptr<IoLoop>> loops;  // never stopped
    std::atomic<std::size_t> next{0};
};

namespace {

thread_local bool runs_io_runner = false;

std::atomic<IoRuntime*> created_runtime{nullptr};

std::string exception_text(const std::exception& e) {
    const char* what = e.what();
    return what && *what ? what : "Unknown error";
}

void io_worker_main(asio::io_context& loop) {
    set_current_thread_name("qv-io");
    IoRunnerThreadScope runner;
    for (;;) {
        try {
            loop.run();
            return;
        } catch (...) {
            // A handler failed; its operation reports through its own
            // completion. The worker goes on serving the others.
        }
    }
}

Result<IoRuntime*> io_runtime_init() {
    auto config = io_settings_from_env();
    if (!config) return fail(std::move(config).error());
    IoRuntime* runtime = nullptr;
    try {
        runtime = new IoRuntime(config.value());
        for (auto& loop : runtime->loops) std::thread([&context = loop->context()] { io_worker_main(context); }).detach();
    } catch (const std::exception& e) {
        // Threads already started keep the context; it is never freed.
        return fail("Failed to create the asynchronous I/O runtime: " + exception_text(e));
    }
    created_runtime.store(runtime);
    return runtime;
}

// Waiting for one operation: the result, set once by whichever side ends it.
struct BlockingWait {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<Result<IoPayload>> result;
    std::atomic<bool> settled{false};

    void settle(Result<IoPayload> r) {
        if (settled.exchange(true)) return;
        {
            std::lock_guard lock(mutex);
            result.emplace(std::move(r));
        }
        ended.notify_all();
    }
};

}  // namespace

std::chrono::milliseconds io_default_timeout() {
    auto config = io_settings_current();
    if (!config) return std::chrono::seconds(30);
    const std::uint64_t ms = config->timeout_ms;
    constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms > kMax ? kMax : ms));
}

Result<IoRuntimeConfig> io_settings_from_env() {
    IoRuntimeConfig c;
    const std::uint64_t processors = processor_count();
    auto workers = env_read_count("QV_IO_WORKERS", processors, 64);
    if (!workers) return fail(std::move(workers).error());
    c.workers = workers.value();
    auto blocking_workers = env_read_count("QV_IO_BLOCKING_WORKERS", processors, 64);
    if (!blocking_workers) return fail(std::move(blocking_workers).error());
    c.blocking_workers = blocking_workers.value();
    auto blocking_queue = env_read_count("QV_IO_BLOCKING_QUEUE", 256, 8192);
    if (!blocking_queue) return fail(std::move(blocking_queue).error());
    c.blocking_queue = blocking_queue.value();
    auto timeout = env_read_millis("QV_IO_TIMEOUT_MS", 30000);
    if (!timeout) return fail(std::move(timeout).error());
    c.timeout_ms = timeout.value();
    auto shutdown = env_read_millis("QV_IO_SHUTDOWN_TIMEOUT_MS", 1000);
    if (!shutdown) return fail(std::move(shutdown).error());
    c.shutdown_timeout_ms = shutdown.value();
    return c;
}

Result<IoRuntimeConfig> io_settings_current() {
    if (const IoRuntimeConfig* pool = blocking_pool_config_if_created()) return *pool;
    if (IoRuntime* runtime = created_runtime.load()) return runtime->config;
    return io_settings_from_env();
}

IoCounters& io_counters() {
    static IoCounters* counters = new IoCounters();
    return *counters;
}

namespace {
std::atomic<bool> runtime_made{false};
}  // namespace

Result<IoRuntime*> io_runtime_get() {
    // Made once and never freed: its threads run until the process ends.
    static const Result<IoRuntime*>* slot = [] {
        auto* made = new Result<IoRuntime*>(io_runtime_init());
        if (*made) runtime_made.store(true);
        return made;
    }();
    return *slot;
}

bool io_runtime_started() { return runtime_made.load(); }

IoContext& io_runtime_next_loop(IoRuntime& runtime) { return runtime.next_loop(); }
const IoRuntimeConfig& io_runtime_config(const IoRuntime& runtime) { return runtime.config; }

void IoCancellation::on_cancel(std::function<void()> handler) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_) {
            handlers_.push_back(std::move(handler));
            return;
        }
    }
    handler();
}

bool IoCancellation::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void IoCancellation::cancel() {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        handlers.swap(handlers_);
    }
    for (auto& handler : handlers) handler();
}

IoRunnerThreadScope::IoRunnerThreadScope() noexcept : outer_(!runs_io_runner) { runs_io_runner = true; }
IoRunnerThreadScope::~IoRunnerThreadScope() {
    if (outer_) runs_io_runner = false;
}

Result<IoPayload> io_block_on_erased(IoStart start) {
    IoCounters& counters = io_counters();
    auto runtime = io_runtime_get();
    if (!runtime) {
        counters.rejected.fetch_add(1);
        return fail(runtime.error());
    }
    counters.active.fetch_add(1);
    auto end = [&](Result<IoPayload> result) {
        counters.active.fetch_sub(1);
        (result ? counters.completed : counters.failed).fetch_add(1);
        return result;
    };
    if (runs_io_runner)
        return end(fail("The current thread is already inside an asynchronous I/O runner and cannot "
                        "synchronously wait for QV I/O tasks"));

    auto wait = std::make_shared<BlockingWait>();
    auto cancel = std::make_shared<IoCancellation>();
    try {
        start(runtime.value()->next_loop(), cancel, [wait](Result<IoPayload> r) { wait->settle(std::move(r)); });
    } catch (const std::exception& e) {
        wait->settle(fail(exception_text(e)));
    } catch (...) {
        wait->settle(fail("Unknown error"));
    }
    std::unique_lock lock(wait->mutex);
    wait->ended.wait(lock, [&] { return wait->result.has_value(); });
    Result<IoPayload> result = std::move(*wait->result);
    lock.unlock();
    return end(std::move(result));
}

Result<void> io_spawn_erased(IoStart start) {
    IoCounters& counters = io_counters();
    auto runtime = io_runtime_get();
    if (!runtime) {
        counters.rejected.fetch_add(1);
        return fail(runtime.error());
    }
    counters.active.fetch_add(1);
    asio::io_context& context = runtime.value()->next_loop();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    IoFinish finish = [ended](Result<IoPayload>) {
        if (ended->exchange(true)) return;
        io_counters().active.fetch_sub(1);
        io_counters().completed.fetch_add(1);
    };
    asio::post(context, [&context, start = std::move(start), finish]() mutable {
        try {
            start(context, std::make_shared<IoCancellation>(), finish);
        } catch (...) {
            finish(fail("Unknown error"));
        }
    });
    return {};
}

IoStart with_io_timeout_erased(std::chrono::milliseconds limit, IoStart start) {
    return [limit, start = std::move(start)](IoContext& context, const std::shared_ptr<IoCancellation>& cancel,
                                             IoFinish finish) {
        // Whichever ends first decides; the timer lives on a strand, so that
        // its expiry and its cancellation never run at the same time.
        struct Race {
            explicit Race(asio::io_context& c) : strand(asio::make_strand(c)), timer(strand) {}
            asio::strand<asio::io_context::executor_type> strand;
            asio::steady_timer timer;
            std::atomic<bool> decided{false};
        };
        auto race = std::make_shared<Race>(context);
        auto shared_finish = std::make_shared<IoFinish>(std::move(finish));

        using Clock = std::chrono::steady_clock;
        const Clock::time_point now = Clock::now();
        const bool bounded = limit < std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
        if (bounded) {
            race->timer.expires_at(now + limit);
            race->timer.async_wait([race, cancel, shared_finish, limit](const boost::system::error_code& ec) {
                if (ec || race->decided.exchange(true)) return;
                cancel->cancel();
                io_counters().timeouts.fetch_add(1);
                (*shared_finish)(fail("Asynchronous I/O task execution exceeded " + std::to_string(limit.count()) +
                                      " milliseconds"));
            });
        }
        start(context, cancel, [race, shared_finish, bounded](Result<IoPayload> result) {
            if (race->decided.exchange(true)) return;
            if (bounded) asio::post(race->strand, [race] { race->timer.cancel(); });
            (*shared_finish)(std::move(result));
        });
    };
}

}  // namespace qv
