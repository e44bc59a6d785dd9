/*
 * Runs calls into a WebAssembly module on a fixed set of threads, while each submitter blocks
 * until its reply comes or its time runs out. `submit` counts the call as in flight, picks a
 * worker, puts a `SharedCall` on that worker's queue and waits on the `SharedReply` both sides
 * hold. `shared_service_worker` takes the messages one at a time, runs them on its own instance
 * and answers. A sent call leaves the queued count through the worker that starts it or the
 * submitter that gives it up first. `shutdown` must close the queues before it joins, since a
 * worker ends only when its queue yields nothing more.
 */
#include "extensions/shared_service/shared_service.h"

#include <chrono>
#include <system_error>

#include "extensions/wasm/wasm_call.h"
#include "extensions/wasm/wasm_instance.h"
#include "platform/thread_name.h"

namespace qv {
namespace {

// Raises `counter` by one unless it has reached `limit`.
bool raise_below(std::atomic<std::uint32_t>& counter, std::uint32_t limit) {
    std::uint32_t now = counter.load(std::memory_order_relaxed);
    // A failed exchange reloads `now`, so the limit is checked again on each retry. With a limit
    // of 2 and a counter at 1, two threads may both read 1; one writes 2, the other's exchange
    // fails, sees 2 and returns false. Adding first and checking afterwards would let the counter
    // pass the limit for a moment.
    do {
        if (now >= limit) return false;
    } while (!counter.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    return true;
}

// Lowers the in-flight counter however the submission returns.
struct InflightCall {
    // Must already have been raised for this call, since the destructor lowers it unconditionally.
    std::atomic<std::uint32_t>& counter;
    ~InflightCall() { counter.fetch_sub(1, std::memory_order_acq_rel); }
};

// `qvs_shutdown`, when the module exports it; whatever it answers is the
// module's affair, so the outcome is only reported to the caller.
Result<void> run_shutdown_export(WasmInstance& w, const WasmRunner& runner) {
    // The export is optional; a module without it counts as shut down successfully.
    if (!w.shutdown) return {};
    const std::string lead = "Extension `" + runner.extension_name + "` ";
    auto returned = w.instance->call(*w.shutdown, {});
    if (!returned)
        return fail(lead + "call `qvs_shutdown` failed in a lifecycle export: " + describe_stop(returned.error()));
    auto bytes = take_guest_buffer(w, runner, "lifecycle result ", (*returned)[0].as_u64(),
                                   runner.incoming.max_total_bytes);
    if (!bytes) return fail(std::move(bytes).error());
    return check_lifecycle_result(runner, "qvs_shutdown", bytes.value());
}

std::string worker_lead(const WasmRunner& runner, std::uint32_t index) {
    return "extension `" + runner.extension_name + "` shared worker " + std::to_string(index) + " ";
}

// Turns the module's handles inside `value` into host handles.
Result<void> route_nested(SharedObjectRoutes& routes, std::uint64_t module_index, std::uint32_t worker,
                          std::uint64_t instance_generation, Value& value) {
    // Walks depth first and changes the value in place; kinds without a case here stay as they
    // are. A failure stops the walk with earlier items already replaced, so the caller must
    // discard the value.
    switch (value.kind()) {
        case ValueKind::ExtensionObject: {
            const ExtensionObjectHandle& h = value.as_extension_object();
            if (h.module_id != module_index) return {};
            auto routed = routes.route(worker, instance_generation, h);
            if (!routed) return fail(std::move(routed).error());
            // This replaces what `h` refers to, so `h` must not be read afterwards.
            value = std::move(routed.value());
            return {};
        }
        case ValueKind::Array:
            for (Value& item : value.as_array().items)
                if (auto ok = route_nested(routes, module_index, worker, instance_generation, item); !ok) return ok;
            return {};
        case ValueKind::Object: {
            ObjectMap& map = value.as_object().map;
            for (std::size_t i = 0; i < map.size(); ++i)
                if (auto ok = route_nested(routes, module_index, worker, instance_generation, map.value_at(i)); !ok)
                    return ok;
            return {};
        }
        default: return {};
    }
}

}  // namespace

SharedExtensionService::SharedExtensionService(std::shared_ptr<const WasmRunner> runner)
    : runner_(std::move(runner)), counters_(std::make_shared<SharedCallCounters>()),
      routes_(std::make_shared<SharedObjectRoutes>(runner_->extension_name, runner_->runtime.workers,
                                                   runner_->runtime.max_objects,
                                                   runner_->runtime.max_worker_objects)) {}

// Completes the shared state of all workers before the first thread starts. Success means that the
// threads run, not that the module could be instantiated: a worker that fails at that still serves
// its queue and answers with the reason.
Result<std::shared_ptr<SharedExtensionService>> SharedExtensionService::start(std::shared_ptr<const WasmRunner> runner) {
    std::shared_ptr<SharedExtensionService> service(new SharedExtensionService(std::move(runner)));
    const ExtensionRuntime& settings = service->runner_->runtime;
    std::vector<std::shared_ptr<SharedQueue>> senders;
    senders.reserve(settings.workers);
    service->workers_.reserve(settings.workers);
    for (std::uint32_t i = 0; i < settings.workers; ++i) {
        auto worker = std::make_shared<SharedWorkerState>();
        worker->index = i;
        worker->queue = std::make_shared<SharedQueue>(settings.queue_limit);
        worker->timeout_flag = std::make_shared<WasmTimeoutFlag>();
        senders.push_back(worker->queue);
        service->workers_.push_back(std::move(worker));
    }
    service->senders_.emplace(std::move(senders));
    std::lock_guard lock(service->handle_lock_);
    for (std::uint32_t i = 0; i < settings.workers; ++i) {
        try {
            service->threads_.emplace_back(shared_service_worker, service->runner_, service->counters_,
                                           service->routes_, service->workers_[i]);
        } catch (const std::system_error& e) {
            {
                // Threads already started block on their queues, so these must be closed before
                // the joins below, which would otherwise never return. If worker 2 of 4 cannot
                // start, workers 0 and 1 are ended this way.
                std::lock_guard queues(service->queue_lock_);
                for (auto& queue : *service->senders_) queue->close();
                service->senders_.reset();
            }
            // Makes the destructor's `shutdown` return at once. The joins must therefore be
            // finished here, because destroying a joinable `std::thread` terminates the process.
            service->shut_down_ = true;
            for (auto it = service->threads_.rbegin(); it != service->threads_.rend(); ++it) it->join();
            service->threads_.clear();
            return fail(service->lead() + "shared service failed to start worker " + std::to_string(i) + ": " +
                        e.what());
        }
    }
    return service;
}

SharedExtensionService::~SharedExtensionService() { shutdown(); }

Result<std::uint32_t> SharedExtensionService::worker_at(std::uint32_t index) const {
    if (index < workers()) return index;
    return fail(lead() + "shared worker " + std::to_string(index) + " does not exist");
}

std::uint64_t SharedExtensionService::worker_generation(std::uint32_t index) const {
    // An index out of range gives 0, the same answer as a worker without a live instance.
    return index < workers_.size() ? workers_[index]->generation.load(std::memory_order_acquire) : 0;
}

// Blocks the calling thread until the call is answered, its worker has gone or its time is up. The
// limit on calls in flight is tested first, so a call refused there takes no turn from the round
// robin.
Result<SharedExtensionService::Submitted> SharedExtensionService::submit(const Route& route, std::uint32_t call_id,
                                                                         std::string_view call,
                                                                         std::string_view returns, ValueBinary args) {
    const ExtensionRuntime& settings = runner_->runtime;
    const std::string call_text(call);
    if (!raise_below(counters_->inflight, settings.max_inflight_calls))
        return fail(lead() + "shared call `" + call_text + "` exceeds inflight limit max_inflight_calls=" +
                    std::to_string(settings.max_inflight_calls));
    InflightCall inflight{counters_->inflight};

    std::uint32_t index;
    if (route.worker) {
        auto checked = worker_at(*route.worker);
        if (!checked) return fail(std::move(checked).error());
        index = checked.value();
    } else {
        // Takes a ticket and wraps it: with 3 workers, tickets 0, 1, 2 and 3 go to workers 0, 1, 2
        // and 0. A busy worker is not skipped.
        index = static_cast<std::uint32_t>(round_robin_.fetch_add(1, std::memory_order_relaxed) % workers());
    }

    const std::string shut = lead() + "shared service is shut down";
    // A quick refusal without the lock. It does not settle a race with `shutdown`; the test of
    // `senders_` under the lock and the `Closed` status below do.
    if (shut_down_.load(std::memory_order_acquire)) return fail(shut);
    std::shared_ptr<SharedQueue> queue;
    {
        std::lock_guard lock(queue_lock_);
        if (!senders_) return fail(shut);
        if (index >= senders_->size() || !(*senders_)[index])
            return fail(lead() + "shared worker " + std::to_string(index) + " queue does not exist");
        // The copy keeps the queue alive after `shutdown` resets the list, and lets the lock go
        // before the long wait.
        queue = (*senders_)[index];
    }

    auto reply = std::make_shared<SharedReply>();
    SharedCall message;
    message.reply = reply;
    message.call = call_text;
    message.returns = std::string(returns);
    message.args = std::move(args);
    message.call_id = call_id;
    message.number = next_call_number_.fetch_add(1, std::memory_order_relaxed);
    message.expects_generation = route.expects_generation;
    message.stale_text = route.stale_text;
    // Kept aside because `message` is moved into the queue, while a time-out still needs the
    // number to name the call.
    const std::uint64_t number = message.number;

    // Raised before the send, because a worker may take the message at once and lower the count;
    // raising it later could wrap the unsigned counter below zero.
    if (!raise_below(counters_->queued, settings.queue_limit))
        return fail(lead() + "shared call `" + call_text + "` waiting queue is full, queue_limit=" +
                    std::to_string(settings.queue_limit));
    // One deadline covers both waiting and running: with a limit of 1000 ms, a call that spends
    // 700 ms in its queue has 300 ms left to run.
    const auto deadline = SharedReply::Clock::now() + std::chrono::milliseconds(settings.call_timeout_ms);
    switch (queue->try_send(std::move(message))) {
        case SendStatus::Sent: break;
        // Possible even though the service-wide count was below the limit: a given-up call leaves
        // the count at once but keeps its place in the queue until the worker reaches it. With a
        // limit of 4 and four such calls in one queue, the count is 0 and the next send there is
        // still refused.
        case SendStatus::Full:
            counters_->queued.fetch_sub(1, std::memory_order_acq_rel);
            return fail(lead() + "shared service queue is full, queue_limit=" + std::to_string(settings.queue_limit));
        case SendStatus::Closed:
            counters_->queued.fetch_sub(1, std::memory_order_acq_rel);
            return fail(shut);
    }
    std::optional<SharedOutcome> outcome;
    switch (reply->wait_until(deadline, outcome)) {
        case SharedReply::Wait::Answered:
            // An answer can itself be an error, such as a stale object, a worker without an
            // instance or a failed run; it is passed on as it is.
            if (!*outcome) return fail(std::move(*outcome).error());
            return Submitted{index, std::move(outcome->value())};
        case SharedReply::Wait::SenderGone: return fail(lead() + "shared worker has stopped");
        case SharedReply::Wait::TimedOutQueued:
            // It never runs: the worker that takes it skips it.
            counters_->queued.fetch_sub(1, std::memory_order_acq_rel);
            break;
        case SharedReply::Wait::TimedOutRunning:
            // The number is stored before the epoch moves, so that it is in place when the epoch
            // interrupts the run. If the call has ended in the meantime, the flag names a call
            // that no longer runs.
            workers_[index]->timeout_flag->interrupted.store(number, std::memory_order_release);
            if (runner_->engine->epoch_interruption()) runner_->engine->increment_epoch();
            break;
    }
    return fail(lead() + "shared call `" + call_text + "` waited over " + std::to_string(settings.call_timeout_ms) +
                "ms for a result; worker " + std::to_string(index) + " was interrupted");
}

Result<Value> SharedExtensionService::register_objects(std::uint32_t worker, std::uint64_t instance_generation,
                                                       std::string_view call, std::string_view returns,
                                                       Value result) {
    // Tested before any routing, so a result of the wrong kind leaves no route behind.
    if (!is_concrete_binding_type(returns) && !result.is(ValueKind::ExtensionObject))
        return fail(lead() + "call `" + std::string(call) + "` returned `" + std::string(returns) +
                    "` without an extension object handle");
    if (auto routed = route_nested(*routes_, runner_->module_index, worker, instance_generation, result); !routed)
        return fail(std::move(routed).error());
    return result;
}

void SharedExtensionService::shutdown() {
    // The exchange lets one caller through; others return at once, without waiting for the joins.
    // This also makes the destructor's call harmless after an explicit `shutdown`.
    if (shut_down_.exchange(true, std::memory_order_acq_rel)) return;
    {
        std::lock_guard lock(queue_lock_);
        if (senders_)
            for (auto& queue : *senders_) queue->close();
        senders_.reset();
    }
    // `queue_lock_` is released by now, so submitters get their refusal while the joins wait for
    // workers to finish queued calls.
    std::lock_guard lock(handle_lock_);
    for (auto it = threads_.rbegin(); it != threads_.rend(); ++it)
        if (it->joinable()) it->join();
    threads_.clear();
}

// The instance is made, called, rebuilt and shut down on this thread alone. Failing to make one
// does not end the loop: `failure` then answers the calls, so submitters get the reason rather
// than a time-out.
void shared_service_worker(std::shared_ptr<const WasmRunner> runner, std::shared_ptr<SharedCallCounters> counters,
                           std::shared_ptr<SharedObjectRoutes> routes, std::shared_ptr<SharedWorkerState> worker) {
    set_current_thread_name("qv-ext-" + runner->extension_name + "-" + std::to_string(worker->index));
    WasmTimeoutFlag& flag = *worker->timeout_flag;
    std::unique_ptr<WasmInstance> instance;
    std::string failure;
    if (auto made = wasm_runner_instantiate(*runner, worker->timeout_flag); made) {
        instance = std::move(made.value());
        worker->generation.store(instance->generation, std::memory_order_release);
    } else {
        failure = worker_lead(*runner, worker->index) + "failed to initialize: " + made.error();
    }

    while (std::optional<SharedCall> message = worker->queue->recv()) {
        // A call given up while it waited never runs; its submitter has
        // already taken it off the queued count.
        if (!message->reply->start()) {
            worker->figures.skipped.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        counters->queued.fetch_sub(1, std::memory_order_acq_rel);
        // Stands only when there is no instance, and then `failure` has been set; otherwise a
        // branch below replaces it.
        SharedOutcome outcome = fail(failure);
        // A handle from an earlier instance means nothing in a rebuilt one. If the object came
        // from generation 5 and the worker now has 6, the call gets `stale_text` and the module is
        // not entered. An expected generation of 0 ties the call to no instance.
        if (instance && message->expects_generation && message->expects_generation != instance->generation) {
            outcome = fail(message->stale_text);
        } else if (instance) {
            worker->figures.ran.fetch_add(1, std::memory_order_relaxed);
            // Set only around the run, so that a time-out can be matched to the running call; 0
            // stands for none, as call numbers start at 1.
            flag.running.store(message->number, std::memory_order_release);
            auto result = wasm_invoke_call(*instance, *runner, message->call_id, message->call, message->args);
            flag.running.store(0, std::memory_order_release);
            if (result) {
                outcome = SharedAnswer{std::move(result.value()), instance->generation};
            } else {
                outcome = fail(std::move(result.error().text));
                if (result.error().timed_out) {
                    worker->figures.interrupted.fetch_add(1, std::memory_order_relaxed);
                    // The interrupted instance and its objects are dropped.
                    const std::uint64_t old_generation = instance->generation;
                    // The old instance goes before the new one is made, so the two never exist
                    // together. Its generation was saved above because the routes are forgotten by
                    // it.
                    instance.reset();
                    routes->forget_instance(worker->index, old_generation);
                    if (auto made = wasm_runner_instantiate(*runner, worker->timeout_flag); made) {
                        instance = std::move(made.value());
                        worker->figures.rebuilt.fetch_add(1, std::memory_order_relaxed);
                    } else {
                        // No further attempt follows: without an instance, later calls get this
                        // text.
                        failure = worker_lead(*runner, worker->index) + "failed to rebuild after timeout: " +
                                  made.error();
                    }
                    worker->generation.store(instance ? instance->generation : 0, std::memory_order_release);
                }
            }
        }
        message->reply->answer(std::move(outcome));
    }
    // Reached once the queue is closed and drained; no submitter is left to receive an error, so
    // the result is discarded.
    if (instance) (void)run_shutdown_export(*instance, *runner);
}

}  // namespace qv
