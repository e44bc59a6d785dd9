#include "runtime/task_executor.h"

#include <exception>
#include <new>
#include <thread>

#include "lang/cycle_collector.h"
#include "platform/large_stack_thread.h"
#include "platform/thread_name.h"
#include "runtime/env_settings.h"
#include "vm/vm.h"

namespace qv {

using QueuedTask = std::pair<std::shared_ptr<TaskHandle>, TaskJob>;

class TaskExecutor {
public:
    explicit TaskExecutor(std::size_t capacity) : queue(capacity) {}
    BoundedChannel<QueuedTask> queue;
    std::atomic<std::uint64_t> live_workers{0};
};

namespace {

std::string failure_text(const std::exception& e) {
    const char* what = e.what();
    return what && *what ? what : "Unknown error";
}

// Runs one job; whatever escapes the run becomes the task's failure.
TaskOutcome run_guarded(const TaskJob& job) {
    try {
        return run_task_job(job);
    } catch (const std::exception& e) {
        return TaskOutcome::failed("Background task panic: " + failure_text(e));
    } catch (...) {
        return TaskOutcome::failed("Background task panic: Unknown error");
    }
}

void task_worker_main(TaskExecutor& executor) {
    for (;;) {
        try {
            std::optional<QueuedTask> next = executor.queue.recv();
            if (!next) break;
            auto& counters = task_counters();
            counters.queued.fetch_sub(1);
            counters.running.fetch_add(1);
            TaskOutcome outcome = run_guarded(next->second);
            // The cycles the task's Vm left behind go with it.
            collect_cycles();
            // The job's snapshots go before waiters see the outcome.
            std::shared_ptr<TaskHandle> handle = std::move(next->first);
            next.reset();
            // Counted first, so that a waiter that wakes sees its task completed.
            counters.running.fetch_sub(1);
            counters.completed.fetch_add(1);
            task_handle_finish(*handle, std::move(outcome));
        } catch (...) {
            // Only a failure to make the outcome itself lands here (memory);
            // the thread keeps serving the queue.
        }
    }
    executor.live_workers.fetch_sub(1);
}

Result<TaskExecutor*> task_executor_init() {
    auto* executor = new TaskExecutor(static_cast<std::size_t>(task_queue_limit()));
    const std::uint64_t workers = task_worker_count();
    for (std::uint64_t k = 1; k <= workers; ++k) {
        try {
            auto worker = [executor, k] {
                set_current_thread_name("qv-task-" + std::to_string(k));
                task_worker_main(*executor);
            };
            // Tasks run scripts: the script thread's stack, not the
            // process default, unless no such thread can be made.
            if (!start_detached_thread(kScriptStackBytes, worker)) std::thread(worker).detach();
            executor->live_workers.fetch_add(1);
        } catch (...) {
            // A thread that cannot start is skipped; the others serve.
        }
    }
    if (executor->live_workers.load() == 0) {
        delete executor;
        return fail("Background task executor thread creation failed");
    }
    // Lives until the process ends, with its threads.
    return executor;
}

}  // namespace

TaskCounters& task_counters() {
    static TaskCounters* counters = new TaskCounters();
    return *counters;
}

namespace {
std::atomic<bool> executor_init_ran{false};
}  // namespace

Result<TaskExecutor*> task_executor_get() {
    static const Result<TaskExecutor*>* slot = [] {
        auto* made = new Result<TaskExecutor*>(task_executor_init());
        executor_init_ran.store(true);
        return made;
    }();
    return *slot;
}

bool task_executor_init_has_run() { return executor_init_ran.load(); }

Result<void> task_submit(TaskExecutor& executor, std::shared_ptr<TaskHandle> handle, TaskJob job) {
    auto& counters = task_counters();
    if (executor.live_workers.load() == 0) {
        counters.rejected.fetch_add(1);
        return fail("The background task executor has stopped");
    }
    // Counted before the send so that a worker taking it at once never
    // counts below zero.
    counters.queued.fetch_add(1);
    switch (executor.queue.try_send({std::move(handle), std::move(job)})) {
        case SendStatus::Sent: return {};
        case SendStatus::Full:
            counters.queued.fetch_sub(1);
            counters.rejected.fetch_add(1);
            return fail("The background task queue is full (limit: " + std::to_string(task_queue_limit()) + ")");
        case SendStatus::Closed: break;
    }
    counters.queued.fetch_sub(1);
    counters.rejected.fetch_add(1);
    return fail("The background task executor has stopped");
}

TaskOutcome run_task_job(const TaskJob& job) {
    Ref<Chunk> chunk = task_snapshot_chunk_restore(job.chunk);
    Vm vm = Vm::with_root_str(job.root);
    vm.capability_limit = job.capability_limit;
    for (const auto& [name, value] : job.globals) vm.globals[name] = task_snapshot_restore(value);
    for (const std::string& name : job.constant_names) vm.constant_names.insert(name);
    vm.globals_shape_changed();

    std::optional<CellVector> cells;
    if (job.captures) {
        cells.emplace();
        cells->reserve(job.captures->size());
        for (const auto& capture : *job.captures)
            cells->push_back(capture ? make_ref<CellObject>(task_snapshot_restore(*capture)) : Ref<CellObject>());
    }
    std::vector<Value> args = task_snapshot_restore_list(job.args);

    auto result = vm.call_function_with_this(*chunk, job.function_index, std::move(args), std::nullopt,
                                             cells ? &*cells : nullptr, 0);
    vm.flush_output();

    if (result) {
        auto snapshot = task_snapshot_value(result.value());
        if (!snapshot) return TaskOutcome::failed("The task return value cannot be snapshotted: " + snapshot.error());
        return TaskOutcome::success(std::move(snapshot.value()));
    }
    const RuntimeError& error = result.error();
    if (error.thrown_value) {
        auto snapshot = task_snapshot_value(*error.thrown_value);
        if (!snapshot) return TaskOutcome::failed("task throw value cannot be snapshotted: " + snapshot.error());
        return TaskOutcome::thrown(std::move(snapshot.value()));
    }
    return TaskOutcome::failed(format_vm_error(error));
}

}  // namespace qv
