/*
 * Registers the script constructor `process(program)` and routes each method call on the value it
 * makes. The constructor stores the program in fresh settings and wraps them as a Process value. A
 * call passes the web request check, path handling for `current_dir` and the receiver check, then
 * goes by name to the builder, a run to completion or the background child. Errors leave
 * process_call as plain text and get their script position from method_text_result.
 */
#include "libs/process/process_module.h"

#include "libs/process/process_internal.h"
#include "vm/calls_methods.h"
#include "vm/registry.h"

namespace qv {
namespace {

// A program named by a path is resolved against the script; a bare name
// is searched in PATH when it runs.
bool looks_like_path(std::string_view text) {
    // A separator anywhere or a leading `.` or `@` is enough: `bin/tool` and `.tool` are paths,
    // `tool` is a bare name.
    return text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos ||
           text.starts_with('.') || text.starts_with('@');
}

bool blocks_or_forks(std::string_view name) {
    return name == "status" || name == "output" || name == "child" || name == "wait";
}

Result<Value> process_call(const ProcessSettings& settings, std::string_view name, std::vector<Value>& args) {
    // An empty optional means the name belongs to another group, while a failed builder call is a
    // filled optional and ends the search here.
    if (auto built = process_builder_call(settings, name, args)) return std::move(*built);
    if (name == "status") return process_status(settings);
    if (name == "output") return process_output(settings);
    if (auto done = process_child_call(settings, name)) return std::move(*done);
    return fail("process library has no `" + std::string(name) + "` method");
}

}  // namespace

CallResult builtin_process(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t pc) {
    std::string program = args.empty() ? std::string() : value_to_string(args[0]);
    if (program.empty()) return fail(vm.runtime_error("process() requires a program argument", pc));
    ProcessSettings settings;
    settings.program = looks_like_path(program) ? vm.resolve_script_relative(program) : std::move(program);
    return process_value(std::move(settings));
}

CallResult process_method(Vm& vm, const Chunk&, const Value& receiver, std::string_view name,
                          std::vector<Value>& args, std::uint64_t pc) {
    // The capability was checked by the dispatcher.
    if (vm.web_request && blocks_or_forks(name))
        return fail(vm.runtime_error("process." + std::string(name) +
                                         "() cannot perform blocking or forking process operations in the context "
                                         "of a web request",
                                     pc));
    if (name == "current_dir") {
        if (auto taken = vm.take_path_argument(args, "process.current_dir()", pc); !taken)
            return fail(std::move(taken).error());
    }
    // Must come before process_settings_of, which casts the payload and dereferences it without a
    // null test.
    if (!receiver.as_service())
        return fail(vm.runtime_error("process library has no `" + std::string(name) + "` method", pc));
    // The receiver stays alive (and unchanged) while the call runs.
    const Value keep = receiver;
    return method_text_result(vm, process_call(process_settings_of(keep), name, args), pc);
}

void register_process(Registry& r) {
    r.add_module("process", ValueKind::Process, builtin_process, process_method, Capability::Process);
}

}  // namespace qv
