// Evaluation and indirect calls: eval, call.
#include "lang/compiler.h"
#include "lang/lexer.h"
#include "lang/parser.h"
#include "vm/builtins.h"
#include "vm/script_callback.h"

namespace qv {
namespace {

// An empty text counts as blank too, because the loop then finds no character to object to. Just
// these six ASCII characters are skipped, so a text holding some other kind of space still goes to
// the parser.
bool is_blank(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
    return true;
}

}  // namespace

// Parse and compile failures become runtime errors at the pc of the eval call, while a failure of
// the run itself is passed on unchanged. Arguments after the first are ignored.
CallResult builtin_eval(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t pc) {
    std::string code = args.empty() ? std::string() : value_to_string(args[0]);
    if (is_blank(code)) return Value::empty();

    Parser parser(SourceName("<eval>"), code);
    auto program = parser.parse_program();
    if (!program) return fail(vm.runtime_error("eval script parsing failed: " + format_syntax_error(program.error()), pc));

    // The tree goes as it is compiled, and the text before the run.
    auto chunk = compile_eval_program(Compiler::for_path_str("<eval>", vm.current_script_dir()), std::move(*program));
    std::string().swap(code);
    if (!chunk)
        return fail(vm.runtime_error("eval script compilation failed: " + format_compile_error(chunk.error()), pc));

    // A top-level run: its variables are the globals. The chunk is its own
    // shared handle, so functions it defines stay tied to it.
    Ref<Chunk> compiled = std::move(*chunk);
    auto flow = vm.run_chunk(*compiled, nullptr, nullptr, compiled);
    if (!flow) return fail(std::move(flow).error());
    // A return and an exit both make their value the result of eval. A throw becomes an error that
    // also carries the thrown value, and other endings give the empty value.
    switch (flow->kind) {
        case FlowKind::Returned:
        case FlowKind::Exited: return std::move(flow->value);
        case FlowKind::Thrown: return fail(vm.uncaught_exception(pc, flow->value));
        default: return Value::empty();
    }
}

CallResult builtin_call(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc) {
    if (args.empty()) return fail(vm.runtime_error("call() requires function name or function value", pc));
    // The callee is moved out before its slot is erased, so the remaining arguments shift down:
    // call("f", 1, 2) calls f with 1 and 2.
    Value callee = std::move(args[0]);
    args.erase(args.begin());

    switch (callee.kind()) {
        case ValueKind::LocalFunction:
        case ValueKind::Function:
        case ValueKind::Closure:
        case ValueKind::NativeFunction:
        case ValueKind::ExtensionFunction:
            return ScriptCallback(vm, chunk, std::move(callee), pc, ScriptCallback::Others::AsValue)
                .call_once(std::move(args));
        case ValueKind::String: {
            std::string_view name = callee.text();
            // Globals are searched before built-ins, so a script's global hides a built-in of the
            // same name. The kind of the value found is not checked here.
            std::optional<Value> found = vm.lookup_global(name);
            if (!found) found = builtin_function_value(name);
            if (!found) return fail(vm.runtime_error("call() cannot find function `" + std::string(name) + "`", pc));
            return ScriptCallback(vm, chunk, std::move(*found), pc, ScriptCallback::Others::AsValue)
                .call_once(std::move(args));
        }
        // A bound method ends here as well and is reported as an error.
        default:
            return fail(vm.runtime_error("call() first argument must be a function name or function value, got " +
                                             std::string(value_type_name(callee)),
                                         pc));
    }
}

}  // namespace qv
