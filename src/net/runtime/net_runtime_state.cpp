/*
 * Runs the network's event loop threads and keeps the process-wide record of what is running on
 * them. Web services are held as tasks that can be aborted and waited for, while event services
 * are just counted. Closing a web service moves its task to a closing list, so a later wait or
 * stop still joins it. Waiting and stopping take the tasks and the runtime out under the lock and
 * then work on them without it, so the lock is free while services finish.
 */
#include "net/runtime/net_runtime_state.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "net/runtime/net_event_queue.h"
#include "net/runtime/id_entries.h"
#include "platform/thread_name.h"
#include "runtime/env_settings.h"
#include "runtime/io_loop.h"
#include "runtime/net_events.h"

namespace qv {

namespace asio = boost::asio;

// One event loop per thread: each thread runs an io_context of its own,
// and what is handed to a loop (a connection) stays on that thread, so its
// handlers never wait for each other's locks nor wake other threads.
class NetRuntime {
public:
    explicit NetRuntime(std::size_t workers) {
        // At least one loop must exist: `first` takes the front of the list and `next` divides by
        // its size.
        if (workers == 0) workers = 1;
        try {
            for (std::size_t i = 0; i < workers; ++i) loops_.push_back(std::make_unique<IoLoop>());
            // The thread keeps a reference to the context, which stays valid because each loop has
            // its own heap allocation and is destroyed only after the threads are joined.
            for (auto& loop : loops_) threads_.emplace_back([&context = loop->context()] { serve(context); });
        } catch (...) {
            // A destructor does not run for an object whose constructor threw, and destroying a
            // joinable thread ends the process. The threads already started must therefore be
            // stopped here.
            stop();
            throw;
        }
    }
    ~NetRuntime() { stop(); }
    NetRuntime(const NetRuntime&) = delete;
    NetRuntime& operator=(const NetRuntime&) = delete;

    asio::io_context& first() noexcept { return loops_.front()->context(); }
    asio::io_context& next() noexcept {
        // Hands out loops in turn: with 3 loops the counter values 0, 1, 2, 3 pick loops 0, 1, 2,
        // 0. Relaxed order is enough, since the counter guards no other data.
        return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context();
    }
    std::size_t workers() const noexcept { return loops_.size(); }

private:
    static void serve(asio::io_context& loop) {
        set_current_thread_name("qv-net");
        IoRunnerThreadScope runner;
        for (;;) {
            try {
                // A normal return means the context was stopped or ran out of work, and the thread
                // ends. After an exception `run` may be called again without a restart, so one
                // failing handler does not take the loop's other connections down.
                loop.run();
                return;
            } catch (...) {
                // A handler failed; its service reports through its own task.
            }
        }
    }

    // Every loop stops and its thread ends before any is destroyed.
    void stop() {
        // All loops are told to stop before the first join, so the threads wind down side by side.
        // The shutdown comes last, when no thread can still be inside a handler. After a failed
        // construction there may be fewer threads than loops.
        for (auto& loop : loops_) {
            loop->release();
            loop->context().stop();
        }
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
        for (auto& loop : loops_) loop->shutdown();
    }

    std::vector<std::unique_ptr<IoLoop>> loops_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

IoContext& net_runtime_context(NetRuntime& runtime) { return runtime.first(); }
IoContext& net_runtime_next_loop(NetRuntime& runtime) { return runtime.next(); }
std::size_t net_runtime_worker_count(const NetRuntime& runtime) { return runtime.workers(); }

namespace {

void write_error_line(const std::string& text) {
    // The newline is joined on first so that the whole line goes out in one write.
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::size_t web_worker_count() {
    std::optional<std::string> text = env_setting_text("QV_WEB_WORKERS");
    std::optional<std::uint64_t> n = text ? parse_setting_number(*text) : std::nullopt;
    // An unset, unreadable or zero setting falls back to two loops per processor, for example 8 on
    // 4 processors.
    if (!n || *n == 0) return static_cast<std::size_t>(2 * processor_count());
    return static_cast<std::size_t>(*n);
}

bool runner_active() { return net_event_services_running(); }
bool any_active() { return net_services_running(); }
Result<void> runner_wait() { return net_wait_for_web_services(); }

}  // namespace

GuardedState<NetRuntimeState>& net_runtime_state() {
    // Never freed: service threads use it while the process ends.
    static auto* state = new GuardedState<NetRuntimeState>();
    return *state;
}

void net_event_service_started() {
    // On a poisoned state the service is simply not counted.
    if (auto state = net_runtime_state().lock()) ++(*state)->event_services;
}

void net_event_service_ended() {
    if (auto state = net_runtime_state().lock()) {
        // The check keeps an unmatched end from wrapping the unsigned count round to a huge value.
        // The lock is released at the end of this block, before Wake is posted.
        if ((*state)->event_services > 0) --(*state)->event_services;
    }
    net_post_wake();
}

bool net_event_services_running() {
    // A poisoned state answers false, so nobody keeps waiting for services that can no longer be
    // tracked.
    auto state = net_runtime_state().lock();
    return state && (*state)->event_services > 0;
}

bool net_services_running() {
    auto state = net_runtime_state().lock();
    // Tasks on the closing list do not count as running, though `net_wait_for_web_services` still
    // waits for them.
    return state && (!(*state)->web_services.empty() || (*state)->event_services > 0);
}

// Takes the state itself instead of locking it, so a caller that holds the guard can use it; the
// mutex is not recursive. The failure is caught here, since an exception escaping through the
// caller's guard would poison the state. After a wait or stop has taken the runtime away, the next
// call makes a new one.
Result<void> net_runtime_ensure(NetRuntimeState& state) {
    if (state.runtime) return {};
    try {
        state.runtime = std::make_shared<NetRuntime>(web_worker_count());
    } catch (const std::exception& e) {
        return fail("failed to create the network runtime: " + std::string(e.what()));
    }
    return {};
}

std::uint64_t net_take_service_id(NetRuntimeState& state) { return table_take_id(state.next_service_id); }

Result<void> net_web_service_close(std::uint64_t id) {
    // Keeps the task alive past the lock, so that the abort can run without it. An id that is not
    // found leaves this null and the close still succeeds.
    std::shared_ptr<NetServiceTask> removed;
    {
        auto state = net_runtime_state().lock();
        if (!state) return fail(std::string(kNetRuntimeStatePoisoned));
        if (auto found = (*state)->web_services.find(id); found != (*state)->web_services.end()) {
            removed = std::move(found->second);
            (*state)->web_services.erase(found);
            auto& closing = (*state)->closing;
            // Finished tasks are cleared out at each close, so the list does not grow with every
            // service ever closed. The task added next stays until a later close or a wait removes
            // it.
            std::erase_if(closing, [](const auto& task) { return task->finished(); });
            closing.push_back(removed);
        }
    }
    if (removed) removed->abort();
    net_post_wake();
    return {};
}

void net_join_services(const std::vector<std::shared_ptr<NetServiceTask>>& tasks) {
    for (const auto& task : tasks) {
        // Blocks until this task has ended. A failure is written to stderr and the remaining tasks
        // are still waited for; finished and aborted ones stay silent.
        const NetServiceOutcome outcome = task->wait();
        switch (outcome.kind) {
            case NetServiceOutcome::Kind::Failed: write_error_line(outcome.text); break;
            case NetServiceOutcome::Kind::Fault:
                write_error_line("The network background service exited unexpectedly: " + outcome.text);
                break;
            case NetServiceOutcome::Kind::Finished:
            case NetServiceOutcome::Kind::Aborted: break;
        }
    }
}

namespace {

// Takes the runtime and every web service out of the state; none taken
// when no web service runs.
struct TakenServices {
    std::shared_ptr<NetRuntime> runtime;
    std::vector<std::shared_ptr<NetServiceTask>> tasks;
};

Result<std::optional<TakenServices>> take_web_services() {
    auto state = net_runtime_state().lock();
    if (!state) return fail(std::string(kNetRuntimeStatePoisoned));
    // Checked before anything is moved, so when only event services are running the runtime stays
    // in place for them.
    if ((*state)->web_services.empty() && (*state)->closing.empty()) return std::optional<TakenServices>();
    TakenServices taken;
    // Moving the pointer leaves the state without a runtime, which is what makes
    // `net_runtime_ensure` build a fresh one later.
    taken.runtime = std::move((*state)->runtime);
    if (!taken.runtime) return fail(std::string(kNetRunnerNotInitialized));
    for (auto& [id, task] : (*state)->web_services) taken.tasks.push_back(std::move(task));
    (*state)->web_services.clear();
    for (auto& task : (*state)->closing) taken.tasks.push_back(std::move(task));
    (*state)->closing.clear();
    return std::optional<TakenServices>(std::move(taken));
}

}  // namespace

Result<void> net_wait_for_web_services() {
    auto taken = take_web_services();
    if (!taken) return fail(std::move(taken).error());
    if (!taken.value()) return {};
    // Covers the tasks taken above; a web service registered during the wait is left to a later
    // call.
    net_join_services(taken.value()->tasks);
    return {};  // the runtime is dropped here, its threads ended
}

Result<void> net_stop_services() {
    auto taken = take_web_services();
    if (!taken) return fail(std::move(taken).error());
    if (!taken.value()) return {};
    // Every task is aborted before the first wait, so they end together and not one after another.
    for (const auto& task : taken.value()->tasks) task->abort();
    net_join_services(taken.value()->tasks);
    net_post_wake();
    return {};
}

// The hooks are matched by position. The first asks about event services alone, the second about
// web services too, and the third blocks until the web services have ended.
void net_runtime_install_hooks() { set_net_service_hooks({runner_active, any_active, runner_wait}); }

}  // namespace qv
