// The process-wide background task executor: a bounded queue of jobs and
// "qv-task-{k}" threads that run each job in a Vm of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lang/result.h"
#include "runtime/task_handle.h"
#include "runtime/value_snapshot.h"
#include "vm/capabilities.h"

namespace qv {

// Everything a task needs, copied on the calling thread.
struct TaskJob {
    ChunkSnapshot chunk;  // the chunk holding the function
    std::uint32_t function_index = 0;
    std::vector<ValueSnapshot> args;
    // A closure's captured cells in order, none where it captured nothing;
    // absent for a plain function.
    std::optional<std::vector<std::optional<ValueSnapshot>>> captures;
    std::vector<std::pair<std::string, ValueSnapshot>> globals;  // the globals its code names
    std::vector<std::string> constant_names;                     // those of them that are constants
    std::string root;                                            // the calling Vm's script root
    std::shared_ptr<const CapabilityLimit> capability_limit;     // the calling Vm's, if any
};

struct TaskCounters {
    std::atomic<std::uint64_t> queued{0};
    std::atomic<std::uint64_t> running{0};
    std::atomic<std::uint64_t> completed{0};
    std::atomic<std::uint64_t> rejected{0};
};
TaskCounters& task_counters();

class TaskExecutor;
// Made on first use; its creation error is kept and returned ever after.
Result<TaskExecutor*> task_executor_get();
// Whether its one-time creation has run, successfully or not; never makes it.
bool task_executor_init_has_run();
// Queues the job without waiting; `handle` is finished by the thread that runs it.
Result<void> task_submit(TaskExecutor& executor, std::shared_ptr<TaskHandle> handle, TaskJob job);

// Runs the job in a fresh Vm on the calling thread.
TaskOutcome run_task_job(const TaskJob& job);

}  // namespace qv
