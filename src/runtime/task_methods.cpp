// The methods of Task values.
#include "runtime/event_loop.h"
#include "runtime/task_values.h"
#include "runtime/background_entries.h"

namespace qv {
namespace {

// The next callback id not in use: from the Vm's counter on (0 counts as
// 1), wrapping from the largest value back to 1.
std::uint64_t next_free_callback_id(Vm& vm) {
    // Each candidate advances the counter even when it is taken: with the counter at 5 and id 5 in
    // use, 5 is skipped, 6 is returned and the counter is left at 7. The loop ends because on_done
    // has already checked that the table is below its limit.
    for (;;) {
        const std::uint64_t candidate = vm.next_callback_id == 0 ? 1 : vm.next_callback_id;
        vm.next_callback_id = candidate == UINT64_MAX ? 1 : candidate + 1;
        if (!vm.events.task_done_callbacks.contains(candidate)) return candidate;
    }
}

// Subscribes first and fills the callback table only on success, so a refused subscription leaves
// no entry behind. The receiver is returned, which lets script calls be chained.
CallResult on_done(Vm& vm, const Chunk& chunk, const Value& receiver, std::vector<Value>& args, std::uint64_t pc) {
    if (vm.web_request)
        return fail(vm.runtime_error("Task.on_done() cannot register a callback in the web request context", pc));
    auto& table = vm.events.task_done_callbacks;
    if (table.size() >= kTaskCallbackLimit)
        return fail(vm.runtime_error(
            "The number of task completion callbacks exceeds " + std::to_string(kTaskCallbackLimit), pc));
    if (args.empty()) return fail(vm.runtime_error("Task.on_done() requires a function parameter", pc));
    std::optional<Value> callback = callback_function_value(args[0], chunk);
    if (!callback)
        return fail(vm.runtime_error(
            "Task.on_done() argument must be a QV function, got " + std::string(value_type_name(args[0])), pc));

    const std::uint64_t id = next_free_callback_id(vm);
    // Made at the first registration and before subscribing, because the subscription holds it
    // only weakly.
    if (!vm.events.task_completions) vm.events.task_completions = std::make_shared<IdChannel>(kTaskCompletionSlots);
    const std::shared_ptr<TaskHandle>& handle = receiver.as_task().handle;
    auto subscribed = task_handle_subscribe(*handle, id, vm.events.task_completions);
    if (!subscribed) return fail(vm.runtime_error(std::move(subscribed).error(), pc));
    // No flag came back if the task had already finished; the entry then gets a fresh one set to
    // true, so that it looks like any other entry.
    AliveFlag alive = subscribed.value() ? std::move(*subscribed.value()) : std::make_shared<std::atomic<bool>>(true);
    table[id] = TaskDoneCallback{std::move(*callback), handle, std::move(alive)};
    // Already finished: delivered by the event loop like any other.
    if (task_handle_is_done(*handle)) (void)vm.events.task_completions->try_send(id);
    return receiver;
}

}  // namespace

// A Task value without a handle answers every method with empty, as does an unknown method name.
CallResult task_method_call(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                            std::vector<Value>& args, std::uint64_t pc) {
    const std::shared_ptr<TaskHandle>& handle = receiver.as_task().handle;
    if (!handle) return Value::empty();
    if (name == "done") return Value::boolean(task_handle_is_done(*handle));
    if (name == "await") {
        if (vm.web_request)
            return fail(vm.runtime_error(
                "Task.await() cannot wait for a background task in the context of a web request", pc));
        // Blocks the Vm's thread. The temporary pointer from the wait keeps the outcome alive
        // until delivery returns.
        return task_outcome_deliver(vm, *task_handle_wait(*handle), pc);
    }
    if (name == "result") {
        // Asked for once and held, so the null check and the delivery see the same outcome.
        SharedTaskOutcome outcome = task_handle_try_outcome(*handle);
        if (!outcome) return Value::empty();
        return task_outcome_deliver(vm, *outcome, pc);
    }
    if (name == "on_done") return on_done(vm, chunk, receiver, args, pc);
    return Value::empty();
}

}  // namespace qv
