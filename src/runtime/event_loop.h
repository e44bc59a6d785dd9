// Callback delivery on the script thread after its top level has run.
//
// Worker threads (timer thread, task executors, network runtime) only post
// numbers and records on channels; this loop receives them and runs the
// callbacks one at a time, each to completion, until no timer, task
// completion callback or event-producing network service remains.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/task_handle.h"
#include "vm/vm.h"

namespace qv {

// A value kept to be called back later: Function and Closure as they are, a
// LocalFunction bound to the running chunk; none for anything else.
std::optional<Value> callback_function_value(const Value& value, const Chunk& running_chunk);

// Calls a timer or task callback in its own native scope. `exit` inside it
// ends only the callback; a failure is reported on standard error as
// "{context} Callback execution failed: {report}". The output is flushed
// afterwards in every case.
void run_event_callback(Vm& vm, Value callback, std::vector<Value> args, std::string_view context);

// Fired timers and finished tasks already queued, handled without waiting.
void drain_timer_events(Vm& vm);
void drain_task_completions(Vm& vm);

// Runs the `on_done` callback registered under `id` once its task has an
// outcome; an unknown id does nothing.
void task_done_deliver(Vm& vm, std::uint64_t id);

// A finished task's outcome as the awaiting call's result: the restored
// value, the restored thrown value thrown again, or the failure.
CallResult task_outcome_deliver(Vm& vm, const TaskOutcome& outcome, std::uint64_t pc);

// How long the loop may wait for its next event: until the earliest timer
// is due (at least 1 ms), at most 200 ms while task callbacks are
// registered; none when nothing bounds the wait.
std::optional<std::chrono::nanoseconds> event_loop_wait_time(const Vm& vm);

// The loop itself.
void run_event_loop(Vm& vm);

// After a script's top level: keeps it alive while timers, task callbacks
// or network services need it (the event loop, then the wait for the
// remaining services).
void keep_script_alive(Vm& vm);

}  // namespace qv
