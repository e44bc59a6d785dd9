/*
 * Schedules script timers on one background thread and runs their callbacks on the thread of the
 * Vm that made them. Creating a timer enters its number in the live table and the heap; when it
 * falls due the thread posts the number to the Vm's channel, and timer_fire looks it up in the
 * Vm's own table and runs the callback. Cancelling removes the number from both tables but may
 * leave its heap entry, which is dropped when popped or compacted. The runtime's mutex guards the
 * shared state and is not held while a callback runs.
 */
#include "runtime/timers.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/thread_name.h"
#include "runtime/channel.h"
#include "runtime/env_settings.h"
#include "runtime/event_loop.h"
#include "runtime/background_entries.h"

namespace qv {

using Clock = std::chrono::steady_clock;

namespace {

// One planned firing. It carries no callback, only what is needed to post the number and to retry
// when the channel is full.
struct TimerEntry {
    std::weak_ptr<IdChannel> sender;  // expired once the owning Vm has ended
    Clock::time_point due;
    std::uint64_t number = 0;
    std::uint64_t period_ms = 0;
    bool repeat = false;
};

// Heap order: the earliest due first, equal times by timer number.
struct FiresLater {
    // The standard heap functions keep the greatest element at the front, so the comparison is
    // reversed to bring the earliest there. With equal due times, timer 4 fires before timer 7.
    bool operator()(const TimerEntry& a, const TimerEntry& b) const {
        return a.due != b.due ? a.due > b.due : a.number > b.number;
    }
};

// `from` + `ms`, or the end of time when that cannot be represented: such a
// timer is never due.
Clock::time_point after_millis(Clock::time_point from, std::uint64_t ms) {
    using std::chrono::milliseconds;
    // The cast rounds down, so any delay below the room can be added without overflow. With room
    // for 1000 ms, 999 is added and 1000 already gives the end of time.
    const auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - from).count();
    if (ms >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
    return from + milliseconds(static_cast<milliseconds::rep>(ms));
}

// How long a timeout waits before it tries a full channel again; an interval waits for its own
// period instead.
constexpr std::uint64_t kFullChannelRetryMs = 10;

}  // namespace

// Methods ending in _locked expect the caller to hold the mutex, while run takes it itself and
// must be entered without it.
class TimerRuntime {
public:
    explicit TimerRuntime(std::uint64_t limit_) : limit(limit_) {}

    // Guards the heap, the live table, the next number and the poisoned flag; the limit is
    // constant and needs no lock.
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<TimerEntry> heap;
    // Decides whether a timer still counts: a heap entry whose number is not in here is stale.
    std::unordered_map<std::uint64_t, std::shared_ptr<TimerShared>> live;
    std::uint64_t next_number = 1;
    const std::uint64_t limit;
    // Set when a change of the state failed halfway; later users are refused.
    bool poisoned = false;

    void push_locked(TimerEntry entry) {
        heap.push_back(std::move(entry));
        std::push_heap(heap.begin(), heap.end(), FiresLater{});
    }

    // With L live timers and limit N, stale entries are dropped once the
    // heap holds more than 2L + N.
    void compact_locked() {
        const std::size_t l = live.size();
        // With 3 live timers and a limit of 10 the bound is 16, so the 17th entry triggers the
        // clean-up. The test before the multiplication keeps the sum from wrapping round.
        const std::size_t bound = l > (SIZE_MAX - limit) / 2 ? SIZE_MAX : 2 * l + limit;
        if (heap.size() <= bound) return;
        std::erase_if(heap, [&](const TimerEntry& e) { return !live.contains(e.number); });
        // Erasing from the middle breaks the heap order, so it is rebuilt.
        std::make_heap(heap.begin(), heap.end(), FiresLater{});
    }

    // Takes the timer out of the live table with its final state.
    bool retire_locked(std::uint64_t number, std::uint8_t state) {
        auto it = live.find(number);
        // A number retired earlier changes nothing, so the first final state stands.
        if (it == live.end()) return false;
        it->second->state.store(state);
        live.erase(it);
        compact_locked();
        return true;
    }

    void run();
};

// Waits for the earliest entry, takes it out under the lock and posts it without the lock. A timer
// cancelled between those steps may still be posted; timer_fire ignores a number that is no longer
// in the Vm's table.
void TimerRuntime::run() {
    for (;;) {
        TimerEntry entry;
        {
            std::unique_lock lock(mutex);
            for (;;) {
                if (heap.empty()) {
                    wake.wait(lock);
                    continue;
                }
                // Copied, because waiting releases the mutex and another thread may then move the
                // heap's storage. After each wake-up the front is read again, as it may have
                // changed.
                const Clock::time_point due = heap.front().due;
                if (due <= Clock::now()) break;
                // A timer at the end of time needs no deadline; only a notification about another
                // timer can matter.
                if (due == Clock::time_point::max()) wake.wait(lock);
                else wake.wait_until(lock, due);
            }
            // Moves the earliest entry to the back of the vector, from where it can be taken out.
            std::pop_heap(heap.begin(), heap.end(), FiresLater{});
            entry = std::move(heap.back());
            heap.pop_back();
            if (!live.contains(entry.number)) continue;  // cancelled or done meanwhile
        }
        std::shared_ptr<IdChannel> channel = entry.sender.lock();
        const SendStatus sent = channel ? channel->try_send(entry.number) : SendStatus::Closed;
        // Released before the mutex is taken again, so that if this was the last reference the
        // channel is not destroyed under the lock.
        channel.reset();
        if (sent == SendStatus::Sent) continue;
        std::lock_guard lock(mutex);
        // The owning Vm is gone or no longer receives, so the timer is retired, even an interval.
        if (sent == SendStatus::Closed) {
            retire_locked(entry.number, TimerShared::kDone);
            continue;
        }
        // A full channel only delays the firing.
        if (!live.contains(entry.number)) continue;
        // An interval of 250 ms tries again after 250 ms, a timeout after 10 ms. The retry counts
        // from now and not from the missed due time.
        const std::uint64_t retry = entry.repeat ? std::max<std::uint64_t>(entry.period_ms, 1) : kFullChannelRetryMs;
        entry.due = after_millis(Clock::now(), retry);
        push_locked(std::move(entry));  // room is left by the pop: no allocation
    }
}

namespace {

Result<TimerRuntime*> timer_runtime_init() {
    auto* runtime = new TimerRuntime(timer_limit());
    try {
        std::thread([runtime] {
            set_current_thread_name("qv-timer");
            for (;;) {
                try {
                    runtime->run();
                } catch (...) {
                    // Nothing in the loop allocates but a failed retry; the
                    // thread goes on with the rest of the heap.
                }
            }
        }).detach();
    } catch (const std::exception& e) {
        // The thread did not start, so nothing else holds the pointer.
        delete runtime;
        return fail(std::string("failed to create timer scheduler thread: ") + e.what());
    }
    return runtime;
}

const char* const kPoisoned = "The timer runtime state lock is poisoned";

// Set once the runtime exists: cancelling never creates it.
std::atomic<TimerRuntime*> created_runtime{nullptr};

std::string message_for(std::string_view name, std::string_view text) {
    return std::string(name) + "() " + std::string(text);
}

}  // namespace

Result<TimerRuntime*> timer_runtime() {
    // The static initialiser runs once even when several threads arrive together. Its result is
    // not freed, so the runtime stays valid for the detached thread until the process ends.
    static const Result<TimerRuntime*>* slot = [] {
        auto* made = new Result<TimerRuntime*>(timer_runtime_init());
        if (*made) created_runtime.store(made->value());
        return made;
    }();
    return *slot;
}

// False also when no runtime exists, when it is poisoned, or when the timer was cancelled or done
// before.
bool timer_cancel(std::uint64_t number) {
    TimerRuntime* runtime = created_runtime.load();
    if (!runtime) return false;
    bool cancelled;
    {
        std::lock_guard lock(runtime->mutex);
        if (runtime->poisoned) return false;
        cancelled = runtime->retire_locked(number, TimerShared::kCancelled);
    }
    // Retiring may have compacted the heap and changed its front, so the thread is woken to look
    // again.
    if (cancelled) runtime->wake.notify_one();
    return cancelled;
}

void timer_mark_done(TimerRuntime& runtime, std::uint64_t number) {
    bool retired;
    {
        std::lock_guard lock(runtime.mutex);
        if (runtime.poisoned) return;
        retired = runtime.retire_locked(number, TimerShared::kDone);
    }
    if (retired) runtime.wake.notify_one();
}

TimerRuntimeCounts timer_runtime_counts() {
    TimerRuntime* runtime = created_runtime.load();
    if (!runtime) return {};
    std::lock_guard lock(runtime->mutex);
    return {true, runtime->live.size(), runtime->heap.size(), runtime->limit};
}

// Checks the arguments before it touches any shared state, then registers the timer with the
// runtime under the lock, and last enters the callback in the Vm's table.
CallResult timer_create(Vm& vm, std::string_view name, bool repeat, const Chunk& chunk, std::vector<Value>& args,
                        std::uint64_t pc) {
    if (vm.web_request)
        return fail(vm.runtime_error(message_for(name, "cannot create a timer in the context of a web request"), pc));
    if (args.empty()) return fail(vm.runtime_error(message_for(name, "requires a function parameter"), pc));
    std::optional<Value> callback = callback_function_value(args[0], chunk);
    if (!callback)
        return fail(vm.runtime_error(message_for(name, "first argument must be a QV function, got " +
                                                           std::string(value_type_name(args[0]))),
                                     pc));
    // Intervals run at least every millisecond; a timeout may be due at once.
    const std::int64_t given = args.size() > 1 ? value_to_int_lossy(args[1]) : 0;
    // A given delay of -5 becomes 1 for an interval and 0 for a timeout, so the cast to unsigned
    // never sees a negative number.
    const std::uint64_t delay = repeat ? static_cast<std::uint64_t>(std::max<std::int64_t>(given, 1))
                                       : static_cast<std::uint64_t>(std::max<std::int64_t>(given, 0));

    VmEvents& events = vm.events;
    // One channel serves all timers of the Vm. Heap entries refer to it weakly, so they do not
    // keep it alive after the Vm.
    if (!events.timer_events)
        events.timer_events = std::make_shared<IdChannel>(static_cast<std::size_t>(timer_event_queue_limit()));
    auto runtime = timer_runtime();
    if (!runtime) return fail(vm.runtime_error(runtime.error(), pc));
    TimerRuntime& rt = *runtime.value();

    auto shared = std::make_shared<TimerShared>();
    std::uint64_t number;
    Clock::time_point due;
    {
        std::lock_guard lock(rt.mutex);
        if (rt.poisoned) return fail(vm.runtime_error(kPoisoned, pc));
        if (rt.live.size() >= rt.limit)
            return fail(vm.runtime_error(
                "The number of active timers exceeds the limit of " + std::to_string(rt.limit), pc));
        // Refused before the increment could wrap the counter and hand out numbers a second time.
        if (rt.next_number == UINT64_MAX) return fail(vm.runtime_error("The timer number has been exhausted", pc));
        number = rt.next_number++;
        due = after_millis(Clock::now(), delay);
        try {
            // The table and the heap must change together. If either step throws, the runtime is
            // marked poisoned, because a number could be live without an entry that fires it.
            rt.live.emplace(number, shared);
            rt.push_locked({events.timer_events, due, number, delay, repeat});
        } catch (...) {
            rt.poisoned = true;
            return fail(vm.runtime_error(kPoisoned, pc));
        }
    }
    rt.wake.notify_one();

    // Entered after the thread was woken, which is early enough: the thread only posts the number,
    // and the callback is looked up later on this Vm's own thread.
    events.timer_table[number] = ScriptTimer{std::move(*callback), due, shared, number, delay, repeat, false};
    return Value::timer(make_ref<TimerObject>(std::move(shared), number));
}

void timer_fire(Vm& vm, std::uint64_t number) {
    auto& table = vm.events.timer_table;
    auto found = table.find(number);
    if (found == table.end()) return;  // cancelled meanwhile

    // A timeout leaves both tables before its callback runs, so it no longer counts towards the
    // limit, and a cancel from within its own callback returns false.
    if (!found->second.repeat) {
        Value callback = std::move(found->second.callback);
        table.erase(found);
        if (auto runtime = timer_runtime()) timer_mark_done(*runtime.value(), number);
        run_event_callback(vm, std::move(callback), {}, "timeout");
        return;
    }

    ScriptTimer& timer = found->second;
    // The callback is still running further up the stack, so this firing is dropped.
    if (timer.running) return;
    timer.running = true;
    timer.next_due.reset();
    // Copied along with the shared state and the period, because the callback may erase this entry
    // or make the table grow. The reference to it must not be used after the call.
    Value callback = timer.callback;
    std::vector<Value> args;
    args.push_back(Value::timer(make_ref<TimerObject>(timer.shared, number)));
    const std::uint64_t period = timer.period_ms;
    std::shared_ptr<TimerShared> shared = timer.shared;
    run_event_callback(vm, std::move(callback), std::move(args), "interval");

    // The callback may have cancelled the timer or made others: look again.
    found = table.find(number);
    // The Vm's channel went away during the callback, so there is nowhere to post to and the
    // interval ends here.
    if (!vm.events.timer_events) {
        if (found != table.end()) table.erase(found);
        timer_cancel(number);
        return;
    }
    std::optional<Clock::time_point> due;
    if (auto runtime = timer_runtime()) {
        TimerRuntime& rt = *runtime.value();
        {
            std::lock_guard lock(rt.mutex);
            // A cancel from within the callback has removed the number from the live table; no due
            // time is set then, and the table entry is erased below.
            if (!rt.poisoned && rt.live.contains(number) && shared->state.load() == TimerShared::kActive) {
                // With a period of 100 ms and a callback that takes 30 ms, runs start 130 ms
                // apart.
                due = after_millis(Clock::now(), period);
                try {
                    rt.push_locked({vm.events.timer_events, *due, number, period, true});
                } catch (...) {
                    rt.poisoned = true;
                    due.reset();
                }
            }
        }
        if (due) rt.wake.notify_one();
    }
    if (found == table.end()) return;
    if (!due) {
        table.erase(found);
        return;
    }
    found->second.running = false;
    found->second.next_due = due;
}

CallResult timer_method_call(Vm& vm, const Chunk&, const Value& receiver, std::string_view name,
                             std::vector<Value>&, std::uint64_t) {
    if (name != "cancel") return Value::empty();
    const std::uint64_t number = receiver.as_timer().number;
    // Both removals must run, so they are not joined in one short-circuit expression. Erasing the
    // table entry also silences a firing that is already posted but has not run yet.
    const bool in_table = vm.events.timer_table.erase(number) > 0;
    const bool in_runtime = timer_cancel(number);
    return Value::boolean(in_table || in_runtime);
}

CallResult builtin_set_timeout(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc) {
    return timer_create(vm, "set_timeout", false, chunk, args, pc);
}

CallResult builtin_set_interval(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc) {
    return timer_create(vm, "set_interval", true, chunk, args, pc);
}

}  // namespace qv
