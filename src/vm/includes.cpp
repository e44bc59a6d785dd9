// `include` and `include_once`: another script file (or a "# TPL" template)
// compiled through the compiled-file cache and run in the same Vm, where
// its top level shares the globals. The included chunk's source frame makes
// relative paths inside it resolve from its own folder.
#include <filesystem>

#include "platform/os_error.h"
#include "vm/builtins.h"
#include "vm/compile_cache.h"

namespace qv {

CallResult include_file(Vm& vm, std::vector<Value>& args, std::uint64_t pc, bool once) {
    const std::string_view name = once ? "include_once" : "include";
    const std::string written = args.empty() ? std::string() : value_to_string(args[0]);
    if (written.empty()) return fail(vm.runtime_error(std::string(name) + "() requires a file path argument", pc));
    const std::string resolved = vm.resolve_script_relative(written);

    if (once) {
        std::error_code ec;
        const std::filesystem::path canonical = std::filesystem::canonical(resolved, ec);
        if (ec)
            return fail(vm.runtime_error("Failed to resolve include_once file `" + written +
                                             "`: " + os_error_text(ec.value()),
                                         pc));
        // Remembered before the run, so a file that includes itself once
        // does not recurse.
        if (!vm.include_once->insert(canonical.native()).second) return Value::empty();
    }

    auto chunk = compile_file_cached(resolved, true);
    if (!chunk)
        return fail(vm.runtime_error(std::string(name) + " failed to compile file `" + path_display_string(resolved) +
                                         "`: " + chunk.error(),
                                     pc));

    // Reports of errors inside the file name it as "include:<path>". The
    // chunk is its own shared handle: functions and classes it defines stay
    // tied to it, and it outlives its eviction from the cache.
    const std::string function_name = std::string(name) + ":" + path_display_string(resolved);
    Ref<Chunk> compiled = std::move(chunk).value();
    auto flow = vm.run_chunk(*compiled, nullptr, &function_name, compiled);
    if (!flow) return fail(std::move(flow).error());
    switch (flow->kind) {
        case FlowKind::Returned:
        case FlowKind::Exited: return std::move(flow->value);
        case FlowKind::Thrown: return fail(vm.uncaught_exception(pc, flow->value));
        default: return Value::empty();
    }
}

CallResult builtin_include(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t pc) {
    return include_file(vm, args, pc, false);
}

CallResult builtin_include_once(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t pc) {
    return include_file(vm, args, pc, true);
}

}  // namespace qv
