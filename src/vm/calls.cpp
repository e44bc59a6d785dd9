// Calls: every callable kind, parameter binding, `this`, and the entries
// from native code into a Vm (native scopes, run_main, calls by name).
#include "vm/calls.h"

#include <cstdio>

#include "lang/value_report.h"
#include "platform/termination_signals.h"
#include "vm/builtins.h"
#include "vm/calls_invoke.h"
#include "vm/script_callback.h"

namespace qv {
namespace {

// The set is shared so that the native scope code can tell from the use count whether anyone else
// still holds it.
IncludeOnceSet fresh_include_set() { return std::make_shared<std::unordered_set<std::string>>(); }

// The chunk function calls of native entries resolve against: none.
const Chunk& empty_chunk() {
    // Made on a thread's first use and kept until the thread ends, so the returned reference stays
    // valid across calls.
    thread_local const Ref<Chunk> chunk = chunk_new();
    return *chunk;
}

// Leaves the native scope it entered on every path.
class NativeScope {
public:
    explicit NativeScope(Vm& vm) : vm_(vm), saved_(vm.enter_native_scope()) {}
    ~NativeScope() { vm_.leave_native_scope(std::move(saved_)); }
    // A copy would leave the scope a second time and lower native_depth once too often.
    NativeScope(const NativeScope&) = delete;
    NativeScope& operator=(const NativeScope&) = delete;

private:
    Vm& vm_;
    // This has three states: none for a nested entry, a null set when the set in place was reused,
    // and otherwise the set to put back.
    std::optional<IncludeOnceSet> saved_;
};

}  // namespace

// A LocalFunction is only an index into the calling chunk, so `calling_chunk` must be the chunk
// the value came from. Function and Closure values bring their own chunk.
CallResult Vm::call_value(const Chunk& calling_chunk, Value callee, std::vector<Value> args, std::uint64_t pc) {
    switch (callee.kind()) {
        case ValueKind::LocalFunction:
            return call_function(calling_chunk, callee.function_index(), std::move(args), pc);
        case ValueKind::Function:
            // `callee` holds the chunk for the whole call.
            return call_function(callee.chunk(), callee.function_index(), std::move(args), pc);
        case ValueKind::Closure: {
            const ClosureObject& closure = callee.as_closure();
            // The captured cells are passed by pointer. They stay alive because `callee`, held by
            // value here, owns the closure until the call returns.
            return call_function_with_this(closure.chunk_as(), closure.function_index, std::move(args), std::nullopt,
                                           &closure.cells, pc);
        }
        case ValueKind::NativeFunction: return call_builtin(calling_chunk, callee.text(), std::move(args), pc);
        case ValueKind::ExtensionFunction: return call_extension_function(*this, callee, std::move(args), pc);
        case ValueKind::BoundMethod: {
            const BoundMethodObject& method = callee.as_bound_method();
            if (method.receiver.is(ValueKind::ExtensionObject))
                return call_extension_method(*this, method.receiver, method.name->view(), std::move(args), pc);
            return call_method(calling_chunk, method.receiver, method.name->view(), method.through_this,
                               std::move(args), pc);
        }
        case ValueKind::String:
            // A string is not looked up as a function name here. "include" gives back its first
            // argument, and other strings give the empty value.
            if (callee.text() == "include") return args.empty() ? Value::empty() : std::move(args[0]);
            return Value::empty();
        default:
            // Calling what is not callable is not an error.
            return Value::empty();
    }
}

CallResult Vm::call_function(const Chunk& chunk, std::uint32_t index, std::vector<Value> args, std::uint64_t pc) {
    return call_function_with_this(chunk, index, std::move(args), std::nullopt, nullptr, pc);
}

CallResult Vm::call_function_with_receiver(const Chunk& chunk, std::uint32_t index, std::vector<Value> args,
                                           Value receiver, std::uint64_t pc) {
    return call_function_with_this(chunk, index, std::move(args), std::move(receiver), nullptr, pc);
}

CallResult Vm::call_function_with_this(const Chunk& chunk, std::uint32_t index, std::vector<Value> args,
                                       std::optional<Value> receiver, const CellVector* captured,
                                       std::uint64_t pc) {
    // The first callable moves an argument out, so asking twice for one index would find a
    // moved-from value. The second gives the vector away for reuse and so must run after the last
    // argument is fetched.
    return invoke_script(
        chunk, index, args.size(), [&](std::size_t i) { return std::move(args[i]); },
        [&] { recycle_arg_vector(std::move(args)); }, std::move(receiver), captured, pc);
}

// An exit counts as a plain return at this level and hands over its value. A throw becomes an
// error placed at `pc`.
CallResult Vm::call_outcome(RunResult&& flow, std::uint64_t pc) {
    if (!flow) [[unlikely]]
        return fail(std::move(flow).error());
    switch (flow->kind) {
        case FlowKind::Returned:
        case FlowKind::Exited: return std::move(flow->value);
        case FlowKind::Thrown: return fail(uncaught_exception(pc, flow->value));
        default: return Value::empty();
    }
}

// The counterpart of call_outcome for a result written in place: true means out.value holds the
// result, false means the call failed. On a throw the error is built from out.value, and for
// Failed `out` is left as it is.
bool Vm::settle_call(RunEnd end, RunOutcome& out, std::uint64_t pc) {
    switch (end) {
        case RunEnd::Returned:
        case RunEnd::Exited: return true;
        case RunEnd::Failed: return false;
        case RunEnd::Thrown: out.error = uncaught_exception(pc, out.value); return false;
        default: out.value = Value::empty(); return true;
    }
}

// Narrower than call_value: a kind outside the four listed gives the empty value without being
// run, and its arguments are dropped.
CallResult Vm::call_callback(const Chunk& calling_chunk, Value callee, std::vector<Value> args, std::uint64_t pc) {
    switch (callee.kind()) {
        case ValueKind::LocalFunction:
        case ValueKind::Function:
        case ValueKind::Closure:
        case ValueKind::ExtensionFunction: return call_value(calling_chunk, std::move(callee), std::move(args), pc);
        default:
            // Built-ins and bound methods are not called back.
            return Value::empty();
    }
}

// Without a callback the text goes to stderr with a newline added, flushed at once. A callback
// gets the text without that newline, and its own failure is what this function returns.
VoidResult Vm::deliver_error_callback(const Chunk& chunk, std::optional<Value> callback, std::string text) {
    if (!callback) {
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        return {};
    }
    // Passed to the callback by address, so it must live until the call is over.
    const Value message = Value::string(text);
    ScriptCallback call(*this, chunk, std::move(*callback), 0);
    if (!call.call(&message, 1)) return call.failure();
    return {};
}

// The scope comes first so that it covers both the lookup and the call, and is left after `callee`
// is destroyed. Unlike call_value, this reports a value that is not callable as an error.
CallResult Vm::call_function_by_name(std::string_view name, std::vector<Value> args) {
    NativeScope scope(*this);
    std::optional<Value> callee = lookup_global(name);
    if (!callee) return fail(runtime_error("Callable QV function not found `" + std::string(name) + "`", 0));
    switch (callee->kind()) {
        case ValueKind::LocalFunction:
            // lookup_global resolves a LocalFunction that has a defining chunk.
            return fail(runtime_error(
                "QV function `" + std::string(name) + "` is missing the corresponding bytecode block", 0));
        case ValueKind::Function:
        case ValueKind::Closure:
        case ValueKind::ExtensionFunction: return call_value(empty_chunk(), std::move(*callee), std::move(args), 0);
        case ValueKind::NativeFunction: return call_builtin(empty_chunk(), callee->text(), std::move(args), 0);
        default: {
            std::string m = "`";
            m.append(name).append("` is not a callable function, the current type is ");
            m.append(value_type_name(*callee));
            return fail(runtime_error(std::move(m), 0));
        }
    }
}

// The chunk is passed both as the code to run and as its shared handle, as eval does. The output
// is copied into the result and is not cleared here.
Result<std::pair<std::string, Value>, RuntimeError> Vm::call_function_capture(Ref<Chunk> chunk) {
    NativeScope scope(*this);
    auto flow = run_chunk(*chunk, nullptr, nullptr, chunk);
    if (!flow) return fail(std::move(flow).error());
    Value value;
    switch (flow->kind) {
        case FlowKind::Returned:
        case FlowKind::Exited: value = std::move(flow->value); break;
        case FlowKind::Thrown: return fail(uncaught_exception(0, flow->value));
        default: value = Value::empty(); break;
    }
    return std::pair<std::string, Value>(output, std::move(value));
}

// The result is the output text, and a value the program returns is not used. An exit value is
// shown only if nothing was printed; otherwise it is dropped.
Result<std::string, RuntimeError> Vm::run_main(const Chunk& program) {
    NativeScope scope(*this);
    auto flow = run_chunk(program);
    if (!flow) return fail(std::move(flow).error());
    switch (flow->kind) {
        case FlowKind::Thrown: return fail(uncaught_exception(0, flow->value));
        case FlowKind::Exited:
            if (output.empty()) {
                // The text is made before the guard below, so only the append itself happens while
                // the guard is held.
                std::string shown = value_display_text(flow->value);
                const TerminationOutputUse change(output, TerminationOutputUse::kChange);
                output += shown;
            }
            break;
        default: break;
    }
    return std::string(output);
}

std::optional<IncludeOnceSet> Vm::enter_native_scope() {
    // Nested entries only count. Going from depth 0 to 1 to 2, the second entry saves nothing, and
    // leaving it goes back to 1 without touching the included files.
    if (native_depth != 0) {
        ++native_depth;
        return std::nullopt;
    }
    native_depth = 1;
    // The outermost entry remembers its own included files: in a set of its
    // own, or, when the one in place is empty and no one else holds it, in
    // that one, emptied again on the way out (a null saved set).
    if (include_once && include_once.use_count() == 1 && include_once->empty()) return IncludeOnceSet();
    return std::exchange(include_once, fresh_include_set());
}

void Vm::leave_native_scope(std::optional<IncludeOnceSet> saved) {
    const std::uint32_t before = native_depth;
    if (native_depth > 0) --native_depth;
    if (before > 1) return;
    // A saved set is put back. Otherwise the current one is emptied for reuse, but only when held
    // by nobody else: clearing a shared set would change it for its other holders, so a fresh one
    // replaces it.
    if (saved && *saved) include_once = std::move(*saved);
    else if (include_once && include_once.use_count() == 1) include_once->clear();
    else include_once = fresh_include_set();
}

// The error is returned, not thrown, and carries both the report text and the thrown value.
// Shortening or replacing the text leaves that value untouched.
RuntimeError Vm::uncaught_exception(std::uint64_t pc, const Value& thrown) const {
    // Every throw that leaves a function builds this text, caught or not:
    // the report's own bound keeps a huge value from costing its whole text.
    std::string text;
    try {
        text = value_report_text(thrown);
    } catch (const ValueDepthError& e) {
        // A value too deep to show still reaches the catch variable whole.
        text = e.what();
    }
    RuntimeError error = runtime_error("Uncaught exception: " + text, pc);
    error.thrown_value = thrown;
    return error;
}

}  // namespace qv
