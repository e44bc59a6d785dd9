#include "runtime/event_loop.h"

#include <cstdio>
#include <string>
#include <thread>

#include "platform/standard_output.h"
#include "runtime/channel.h"
#include "runtime/net_events.h"
#include "runtime/timers.h"
#include "vm/script_callback.h"

namespace qv {

using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTaskCallbackPoll = std::chrono::milliseconds(200);
constexpr auto kDueTimerWait = std::chrono::milliseconds(1);

// Callbacks are Functions and Closures by now: no chunk resolves them.
const Chunk& callback_chunk() {
    thread_local const Ref<Chunk> chunk = chunk_new();
    return *chunk;
}

void write_line(std::FILE* stream, std::string text) {
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

Clock::time_point deadline_after(std::chrono::nanoseconds wait) {
    const Clock::time_point now = Clock::now();
    if (wait > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(wait);
}

}  // namespace

std::optional<Value> callback_function_value(const Value& value, const Chunk& running_chunk) {
    switch (value.kind()) {
        case ValueKind::Function:
        case ValueKind::Closure: return value;
        case ValueKind::LocalFunction: {
            // Finished chunks are immutable: one that is shared already can
            // be held; a chunk on the stack is copied.
            Ref<Chunk> chunk = running_chunk.ref_count() > 0 ? Ref<Chunk>(const_cast<Chunk*>(&running_chunk))
                                                             : chunk_shallow_copy(running_chunk);
            return Value::function(Ref<HeapObject>(chunk.get()), value.function_index());
        }
        default: return std::nullopt;
    }
}

void run_event_callback(Vm& vm, Value callback, std::vector<Value> args, std::string_view context) {
    std::optional<Value> saved_exit = vm.take_exit_value();
    std::optional<IncludeOnceSet> scope = vm.enter_native_scope();
    CallResult result = ScriptCallback(vm, callback_chunk(), std::move(callback), 0).call_once(std::move(args));
    vm.leave_native_scope(std::move(scope));
    vm.set_exit_value(std::move(saved_exit));
    if (!result) {
        vm.events.callback_failed = true;
        write_line(stderr, std::string(context) + " Callback execution failed: " + format_vm_error(result.error()));
    }
    vm.flush_output();
}

void drain_timer_events(Vm& vm) {
    // Each callback may make or drop timers: hold the channel, not the field.
    std::shared_ptr<IdChannel> channel = vm.events.timer_events;
    if (!channel) return;
    while (auto number = channel->try_recv()) timer_fire(vm, *number);
}

void drain_task_completions(Vm& vm) {
    std::shared_ptr<IdChannel> channel = vm.events.task_completions;
    if (channel)
        while (auto id = channel->try_recv()) task_done_deliver(vm, *id);
    // A completion whose notice was never received is still delivered.
    std::vector<std::uint64_t> finished;
    for (const auto& [id, entry] : vm.events.task_done_callbacks)
        if (task_handle_is_done(*entry.handle)) finished.push_back(id);
    for (std::uint64_t id : finished) task_done_deliver(vm, id);
}

void task_done_deliver(Vm& vm, std::uint64_t id) {
    auto& table = vm.events.task_done_callbacks;
    auto found = table.find(id);
    if (found == table.end()) return;
    SharedTaskOutcome outcome = task_handle_try_outcome(*found->second.handle);
    if (!outcome) return;  // not finished yet: the entry stays
    Value callback = std::move(found->second.callback);
    table.erase(found);

    std::vector<Value> args;
    switch (outcome->kind) {
        case TaskOutcome::Kind::Success:
            args = {task_snapshot_restore(outcome->value), Value::empty(), Value::string("success")};
            break;
        case TaskOutcome::Kind::Thrown:
            args = {Value::empty(), task_snapshot_restore(outcome->value), Value::string("throw")};
            break;
        case TaskOutcome::Kind::Failed:
            args = {Value::empty(), Value::string(outcome->message), Value::string("failed")};
            break;
    }
    run_event_callback(vm, std::move(callback), std::move(args), "task.on_done");
}

CallResult task_outcome_deliver(Vm& vm, const TaskOutcome& outcome, std::uint64_t pc) {
    switch (outcome.kind) {
        case TaskOutcome::Kind::Success: return task_snapshot_restore(outcome.value);
        case TaskOutcome::Kind::Thrown: return fail(vm.uncaught_exception(pc, task_snapshot_restore(outcome.value)));
        case TaskOutcome::Kind::Failed: break;
    }
    return fail(vm.runtime_error(outcome.message, pc));
}

std::optional<std::chrono::nanoseconds> event_loop_wait_time(const Vm& vm) {
    std::optional<Clock::time_point> earliest;
    for (const auto& [number, timer] : vm.events.timer_table)
        if (timer.next_due && (!earliest || *timer.next_due < *earliest)) earliest = timer.next_due;
    const bool task_callbacks = !vm.events.task_done_callbacks.empty();
    if (!earliest) {
        if (task_callbacks) return kTaskCallbackPoll;
        return std::nullopt;
    }
    const Clock::time_point now = Clock::now();
    if (*earliest <= now) return kDueTimerWait;
    std::chrono::nanoseconds wait = *earliest - now;
    if (task_callbacks && wait > kTaskCallbackPoll) wait = kTaskCallbackPoll;
    return wait;
}

// The network events already queued, without waiting; whether there were any.
bool drain_net_events(Vm& vm) {
    NetEventChannel* net = net_event_channel();
    bool any = false;
    while (std::optional<NetEvent> event = net ? net_event_channel_take(*net, std::nullopt) : std::nullopt) {
        net_event_dispatch(vm, std::move(*event));
        any = true;
    }
    return any;
}

void run_event_loop(Vm& vm) {
    for (;;) {
        // Output that can no longer be written ends the run (a closed pipe,
        // a full disk): a callback that prints would otherwise run forever.
        if (stdout_has_failed()) return;
        drain_timer_events(vm);
        drain_task_completions(vm);
        const bool services = net_event_services_active();
        // What a service posted before it ended (a connection's close) is
        // delivered all the same; its callback may start another service.
        if (!services && drain_net_events(vm)) continue;
        const bool timers = !vm.events.timer_table.empty();
        const bool callbacks = !vm.events.task_done_callbacks.empty();
        if (!services && !timers && !callbacks) return;

        const Clock::time_point deadline = deadline_after(event_loop_wait_time(vm).value_or(kTaskCallbackPoll));
        // One source at a time; the bounded wait serves the others.
        if (services) {
            NetEventChannel* net = net_event_channel();
            if (!net) continue;
            std::optional<NetEvent> event = net_event_channel_take(*net, deadline);
            if (!event) continue;
            net_event_dispatch(vm, std::move(*event));
        } else if (timers && vm.events.timer_events) {
            std::shared_ptr<IdChannel> channel = vm.events.timer_events;
            if (auto number = channel->recv_until(deadline)) timer_fire(vm, *number);
        } else if (callbacks && vm.events.task_completions) {
            std::shared_ptr<IdChannel> channel = vm.events.task_completions;
            if (auto id = channel->recv_until(deadline)) task_done_deliver(vm, *id);
        } else {
            // No channel to wait on: let the time pass instead of spinning.
            std::this_thread::sleep_until(deadline);
        }
    }
}

void keep_script_alive(Vm& vm) {
    const bool any_service = net_has_active_services();
    const bool pending = !vm.events.timer_table.empty() || !vm.events.task_done_callbacks.empty();
    // Events that services posted before they ended are still delivered.
    const NetEventChannel* net = net_event_channel();
    const bool queued = net && net->queued.load() > 0;
    if (!any_service && !pending && !queued) return;
    if (pending || queued || net_event_services_active()) run_event_loop(vm);
    if (auto waited = net_runner_wait(); !waited) write_line(stdout, waited.error());
}

}  // namespace qv
