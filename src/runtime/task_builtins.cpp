// `task`, `task_all` and `task_race`.
#include <unordered_set>

#include "runtime/event_loop.h"
#include "runtime/task_executor.h"
#include "runtime/task_values.h"
#include "runtime/background_entries.h"

namespace qv {
namespace {

// Every name the chunk and its nested chunks use without declaring it, in
// order of first use.
void collect_free_names(const Chunk& chunk, std::vector<std::string>& names, std::unordered_set<std::string>& seen) {
    // Locality is asked of each chunk for its own names, so a name that is local here can still be
    // collected from a nested chunk that does not declare it. The shared seen set keeps a name
    // from being listed twice across the recursion.
    for (std::uint32_t i = 0; i < chunk.names.list.size(); ++i) {
        if (chunk.is_local(i)) continue;
        const std::string& name = chunk.names.list[i];
        if (seen.insert(name).second) names.push_back(name);
    }
    for (const FunctionProto& function : chunk.functions)
        if (function.chunk) collect_free_names(*function.chunk, names, seen);
}

// The globals the function's code reads, as they are now.
Result<void, std::string> snapshot_globals(const Vm& vm, const FunctionProto& function, TaskJob& job) {
    if (!function.chunk) return {};
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    collect_free_names(*function.chunk, names, seen);
    for (std::string& name : names) {
        // A name without a global at this moment is skipped, not refused; it may never be reached
        // when the task runs.
        std::optional<Value> value = vm.lookup_global(name);
        if (!value) continue;
        // One global that cannot be copied refuses the whole task, even if the function would not
        // get as far as using it.
        auto snapshot = task_snapshot_value(*value);
        if (!snapshot) return fail("task global variable `" + name + "` cannot be snapshotted: " + snapshot.error());
        // Must come before the next line, which moves the name away.
        if (vm.constant_names.contains(name)) job.constant_names.push_back(name);
        job.globals.emplace_back(std::move(name), std::move(snapshot.value()));
    }
    return {};
}

// Copies everything the task needs, so that the worker's own Vm shares no values with this one.
// The steps run in order (arguments, function, chunk, captures, globals) and the first failure is
// the one reported. args must not be empty, or the size() - 1 below wraps round; builtin_task
// checks that first.
Result<TaskJob, std::string> build_task_job(const Vm& vm, const Chunk& calling_chunk, const std::vector<Value>& args) {
    TaskJob job;
    job.args.reserve(args.size() - 1);
    // Starts at 1 because args[0] is the function, so the number in the message is the position
    // among the function's own arguments.
    for (std::size_t i = 1; i < args.size(); ++i) {
        auto snapshot = task_snapshot_value(args[i]);
        if (!snapshot)
            return fail("Task argument " + std::to_string(i) + " cannot be snapshotted: " + snapshot.error());
        job.args.push_back(std::move(snapshot.value()));
    }

    const Value& fn = args[0];
    // A function index means something only within the chunk that holds the function: the calling
    // chunk for a local function, the value's own chunk for the other two kinds.
    const Chunk* holder = nullptr;
    const ClosureObject* closure = nullptr;
    switch (fn.kind()) {
        case ValueKind::LocalFunction: holder = &calling_chunk; break;
        case ValueKind::Function: holder = &fn.chunk(); break;
        case ValueKind::Closure:
            closure = &fn.as_closure();
            holder = &closure->chunk_as();
            break;
        default:
            return fail("task() first argument must be a QV function, got " + std::string(value_type_name(fn)));
    }
    job.function_index = fn.function_index();
    // Checked here because the index is used below to read holder->functions.
    if (job.function_index >= holder->functions.size())
        return fail("task() function number " + std::to_string(job.function_index) + " does not exist");

    // The whole holding chunk is copied, not just the one function, so the same index stays valid
    // when run_task_job calls it on the restored chunk.
    auto chunk = task_snapshot_chunk(*holder);
    if (!chunk) return fail(std::move(chunk).error());
    job.chunk = std::move(chunk.value());

    if (closure) {
        auto& captures = job.captures.emplace();
        captures.reserve(closure->cells.size());
        // Captures are matched to cells by position, so an empty cell keeps its place as an empty
        // entry, and run_task_job turns it back into a null cell.
        for (const Ref<CellObject>& cell : closure->cells) {
            if (!cell) {
                captures.emplace_back();
                continue;
            }
            // The value is copied, not the cell: what the task assigns to a captured variable
            // stays in the task.
            auto snapshot = task_snapshot_value(cell->value);
            if (!snapshot) return fail("Task closure capture value cannot be snapshotted: " + snapshot.error());
            captures.emplace_back(std::move(snapshot.value()));
        }
    }

    if (auto globals = snapshot_globals(vm, holder->functions[job.function_index], job); !globals)
        return fail(std::move(globals).error());
    // The task runs in a fresh Vm, so the root path and the capability limit have to travel with
    // the job; without the latter the task would not be held to its caller's limit.
    job.root = vm.root_path;
    job.capability_limit = vm.capability_limit;
    return job;
}

}  // namespace

// Gives handles only if every item is a Task; the first other item fails the call with its
// zero-based index. The pointers are shared, so the handles stay alive while a caller waits,
// whatever becomes of the array. An empty array is accepted and left to the caller.
Result<std::vector<std::shared_ptr<TaskHandle>>, RuntimeError> task_array_argument(Vm& vm, std::string_view name,
                                                                                   const std::vector<Value>& args,
                                                                                   std::uint64_t pc) {
    const std::string n(name);
    if (args.empty()) return fail(vm.runtime_error(n + " requires a Task array parameter", pc));
    const Value& list = args[0];
    if (!list.is_array())
        return fail(vm.runtime_error(n + " argument must be an array, got " + std::string(value_type_name(list)), pc));
    std::vector<std::shared_ptr<TaskHandle>> handles;
    const auto& items = list.as_array().items;
    handles.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i].is(ValueKind::Task))
            return fail(vm.runtime_error(n + " item at index " + std::to_string(i) + " must be a Task, got " +
                                             std::string(value_type_name(items[i])),
                                         pc));
        handles.push_back(items[i].as_task().handle);
    }
    return handles;
}

CallResult builtin_task(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc) {
    if (args.empty()) return fail(vm.runtime_error("task() requires a function parameter", pc));
    auto job = build_task_job(vm, chunk, args);
    if (!job) return fail(vm.runtime_error(std::move(job).error(), pc));
    auto executor = task_executor_get();
    if (!executor) {
        // Counted here because task_submit, which counts its own rejections, is not reached.
        task_counters().rejected.fetch_add(1);
        return fail(vm.runtime_error(executor.error(), pc));
    }
    // Shared by both sides: the worker finishes this handle with the outcome, and the script's
    // Task value waits on it. It is therefore copied into task_submit and moved only afterwards.
    auto handle = std::make_shared<TaskHandle>();
    if (auto submitted = task_submit(*executor.value(), handle, std::move(job.value())); !submitted)
        return fail(vm.runtime_error(std::move(submitted).error(), pc));
    return Value::task(make_ref<TaskObject>(std::move(handle)));
}

CallResult builtin_task_all(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t pc) {
    if (vm.web_request)
        return fail(vm.runtime_error("task_all() cannot wait for background tasks in the context of a web request", pc));
    auto handles = task_array_argument(vm, "task_all()", args, pc);
    if (!handles) return fail(std::move(handles).error());
    // All tasks are waited for before any outcome is looked at, so an early failure does not cut
    // the wait short. Array order decides, not time: if item 0 fails after five seconds and item 1
    // after one, item 0's failure is delivered.
    std::vector<SharedTaskOutcome> outcomes;
    outcomes.reserve(handles->size());
    for (const auto& handle : handles.value()) outcomes.push_back(task_handle_wait(*handle));
    ValueItems results;
    results.reserve(outcomes.size());
    for (const SharedTaskOutcome& outcome : outcomes) {
        // The first task in order that did not succeed decides.
        if (outcome->kind != TaskOutcome::Kind::Success) return task_outcome_deliver(vm, *outcome, pc);
        results.push_back(task_snapshot_restore(outcome->value));
    }
    return Value::array(make_ref<ArrayObject>(std::move(results)));
}

CallResult builtin_task_race(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t pc) {
    if (vm.web_request)
        return fail(
            vm.runtime_error("task_race() cannot wait for a background task in the context of a web request", pc));
    auto checked = task_array_argument(vm, "task_race()", args, pc);
    if (!checked) return fail(std::move(checked).error());
    const auto& handles = checked.value();
    // With no handles no index could ever be posted, and the wait below would have nothing to end
    // it.
    if (handles.empty()) return Value::empty();

    // Finds the lowest finished index, so among tasks already done the place in the array wins,
    // not the time of finishing.
    auto first_finished = [&]() -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < handles.size(); ++i)
            if (task_handle_is_done(*handles[i])) return i;
        return std::nullopt;
    };
    std::optional<std::size_t> winner = first_finished();
    if (!winner) {
        // One slot for each handle, so there is room for an index from every one of them.
        auto channel = std::make_shared<IdChannel>(handles.size());
        std::vector<AliveFlag> subscriptions;
        // Switches off the subscriptions made so far. Each way out below calls it, so that tasks
        // still running have no live subscriber left behind from this race.
        auto withdraw = [&] {
            for (const AliveFlag& alive : subscriptions) alive->store(false);
        };
        for (std::size_t i = 0; i < handles.size(); ++i) {
            // The position serves as the id, so a received number leads straight back to its
            // handle.
            auto subscribed = task_handle_subscribe(*handles[i], i, channel);
            if (!subscribed) {
                withdraw();
                return fail(vm.runtime_error(std::move(subscribed).error(), pc));
            }
            // Finished since the scan: nothing will be posted for it, so
            // post its index here.
            if (!subscribed.value()) (void)channel->try_send(i);
            else subscriptions.push_back(std::move(*subscribed.value()));
        }
        // A received index is only a hint: the handle is asked whether it is done, then the others
        // are scanned, and if none is finished the wait goes on. A closed channel or an index out
        // of range ends the race with an error.
        while (!winner) {
            std::optional<std::uint64_t> index = channel->recv();
            if (!index || *index >= handles.size()) {
                withdraw();
                return fail(vm.runtime_error("task_race() failed to wait for task completion event", pc));
            }
            if (task_handle_is_done(*handles[*index])) winner = static_cast<std::size_t>(*index);
            else winner = first_finished();
        }
        withdraw();
    }
    // The winner is known to be done, so its outcome is there to read. It need not be a success: a
    // task that failed or threw first wins too, and that is what gets delivered.
    SharedTaskOutcome outcome = task_handle_try_outcome(*handles[*winner]);
    return task_outcome_deliver(vm, *outcome, pc);
}

}  // namespace qv
