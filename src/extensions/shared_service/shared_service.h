// The shared service of a WebAssembly extension whose manifest sets
// `runtime.mode` to `shared`: a fixed set of worker threads
// ("qv-ext-{name}-{index}"), each with its own instance of the module and
// its own bounded queue. Plain function calls go to the workers in turn;
// calls of an object's methods go to the worker whose instance holds it.
//
// Limits: the calls in flight (accepted and not yet returned) and the calls
// queued (sent and not yet taken), service-wide, are raised by
// compare-and-swap and never pass `max_inflight_calls` and `queue_limit`.
// Every call waits at most `call_timeout_ms` from the moment it was queued.
// A call given up while it waits in its queue never runs; one given up
// while it runs is interrupted through the engine's epoch and the worker's
// timeout flag, which names that call alone, and the worker then rebuilds
// its instance. A late reply is dropped.
//
// The extension manager starts the service while loading and holds it; it
// is shut down when released: the queues are closed, each worker finishes
// the calls still queued, calls the module's `qvs_shutdown` and ends, and
// the workers are joined, the last started first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "extensions/shared_service/object_routes.h"
#include "extensions/shared_service/shared_reply.h"
#include "extensions/wasm/wasm_runner.h"
#include "extensions/shared_service/shared_queue.h"

namespace qv {

struct WasmTimeoutFlag;

// What one worker has done, for statistics and tests.
struct SharedWorkerFigures {
    std::atomic<std::uint64_t> ran{0};          // calls run on its instance
    std::atomic<std::uint64_t> skipped{0};      // calls given up while queued, never run
    std::atomic<std::uint64_t> interrupted{0};  // calls stopped by their time limit
    std::atomic<std::uint64_t> rebuilt{0};      // fresh instances after a time-out
};

// What one worker shares with the service.
struct SharedWorkerState {
    std::uint32_t index = 0;
    std::shared_ptr<SharedQueue> queue;
    std::shared_ptr<WasmTimeoutFlag> timeout_flag;
    // The generation of the worker's live instance; 0 before it has one
    // and once it has failed.
    std::atomic<std::uint64_t> generation{0};
    SharedWorkerFigures figures;
};

struct SharedCallCounters {
    std::atomic<std::uint32_t> inflight{0};
    std::atomic<std::uint32_t> queued{0};
};

class SharedExtensionService {
public:
    // Starts the workers; they make their instances on their own threads.
    static Result<std::shared_ptr<SharedExtensionService>> start(std::shared_ptr<const WasmRunner> runner);
    ~SharedExtensionService();
    SharedExtensionService(const SharedExtensionService&) = delete;
    SharedExtensionService& operator=(const SharedExtensionService&) = delete;

    const WasmRunner& runner() const noexcept { return *runner_; }
    const std::string& name() const noexcept { return runner_->extension_name; }
    std::uint32_t workers() const noexcept { return runner_->runtime.workers; }

    struct Submitted {
        std::uint32_t worker = 0;
        SharedAnswer answer;
    };
    struct Route {
        std::optional<std::uint32_t> worker;  // none: the next worker in turn
        std::uint64_t expects_generation = 0;  // a method call: its object's instance
        std::string stale_text;               // the answer when that instance is gone
    };
    // Runs call `call_id` on a worker with the encoded arguments.
    Result<Submitted> submit(const Route& route, std::uint32_t call_id, std::string_view call,
                             std::string_view returns, ValueBinary args);

    // `index` if it names a worker, else "extension `{}` shared worker {} does not exist".
    Result<std::uint32_t> worker_at(std::uint32_t index) const;

    // A decoded result with the module's object handles in it (of this
    // module) turned into host handles; a declared object type must be one.
    Result<Value> register_objects(std::uint32_t worker, std::uint64_t instance_generation, std::string_view call,
                                   std::string_view returns, Value result);

    SharedObjectRoutes& routes() noexcept { return *routes_; }
    // The generation of worker `index`'s live instance (0: none).
    std::uint64_t worker_generation(std::uint32_t index) const;

    // Closes the queues and joins the workers; calls afterwards are refused.
    void shutdown();

    // For tests and statistics.
    std::uint32_t inflight() const noexcept { return counters_->inflight.load(); }
    std::uint32_t queued() const noexcept { return counters_->queued.load(); }
    const SharedWorkerFigures& figures(std::uint32_t worker) const { return workers_.at(worker)->figures; }
    // The messages in worker `index`'s queue, given-up calls included.
    std::size_t queue_length(std::uint32_t worker) const { return workers_.at(worker)->queue->size(); }

private:
    explicit SharedExtensionService(std::shared_ptr<const WasmRunner> runner);
    std::string lead() const { return "extension `" + name() + "` "; }

    std::shared_ptr<const WasmRunner> runner_;
    std::shared_ptr<SharedCallCounters> counters_;
    std::shared_ptr<SharedObjectRoutes> routes_;
    std::vector<std::shared_ptr<SharedWorkerState>> workers_;
    std::atomic<std::uint64_t> round_robin_{0};
    std::atomic<std::uint64_t> next_call_number_{1};
    std::atomic<bool> shut_down_{false};
    std::mutex queue_lock_;
    std::optional<std::vector<std::shared_ptr<SharedQueue>>> senders_;
    std::mutex handle_lock_;
    std::vector<std::thread> threads_;
};

// The body of one worker thread.
void shared_service_worker(std::shared_ptr<const WasmRunner> runner, std::shared_ptr<SharedCallCounters> counters,
                           std::shared_ptr<SharedObjectRoutes> routes, std::shared_ptr<SharedWorkerState> worker);

}  // namespace qv
