// The process-wide timer runtime: one heap of pending timers ordered by due
// time and one "qv-timer" thread that sleeps until the earliest is due and
// posts its number to the channel of the Vm that made it. The Vm runs the
// callback on its own thread and re-arms intervals after each run, so a
// period counts from the end of the previous run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "vm/vm.h"

namespace qv {

class TimerRuntime;
// Made on first use; a failure to start its thread is kept and returned ever after.
Result<TimerRuntime*> timer_runtime();

// `set_timeout` (repeat off) and `set_interval` (repeat on): arguments a
// callback and a delay in milliseconds; the result a Timer value.
CallResult timer_create(Vm& vm, std::string_view name, bool repeat, const Chunk& chunk, std::vector<Value>& args,
                        std::uint64_t pc);
// True when the number was a live timer, which is now cancelled.
bool timer_cancel(std::uint64_t number);
// The timer will not fire again (a timeout about to run, a Vm gone).
void timer_mark_done(TimerRuntime& runtime, std::uint64_t number);
// Runs one fired timer of `vm` (on its thread).
void timer_fire(Vm& vm, std::uint64_t number);

// Live timers and heap entries (stale ones included), for tests and statistics.
struct TimerRuntimeCounts {
    bool started = false;  // made successfully
    std::size_t live = 0;
    std::size_t heap = 0;
    std::uint64_t limit = 0;  // the runtime's own; 0 when not started
};
TimerRuntimeCounts timer_runtime_counts();

}  // namespace qv
