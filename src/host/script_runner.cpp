#include "host/script_runner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <new>
#include <string>

#include "lang/compiler.h"
#include "lang/cycle_collector.h"
#include "lang/lexer.h"
#include "lang/parser.h"
#include "host/script_file.h"
#include "lang/source_text.h"
#include "platform/large_stack_thread.h"
#include "platform/standard_output.h"
#include "platform/termination_signals.h"
#include "runtime/event_loop.h"
#include "vm/vm.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutOfMemoryReport = "Out of memory while reporting an error";

// Every script call nests the dispatch loop on the native stack, so scripts
// run on a thread whose stack holds the Vm's deepest allowed nesting; on the
// calling thread when no such thread can be made. An exception that escapes
// `work` (out of memory) is thrown again on the calling thread, where it is
// reported, instead of ending the process at the thread's edge.
void run_on_script_stack(const std::function<void()>& work) {
    if (!run_on_thread_with_stack(kScriptStackBytes, work)) work();
}

// On Linux a path shows as it is.
std::string display_path_of(const fs::path& p) { return p.generic_string(); }

void write_stdout(std::string_view text) {
    stdout_write(text);
    stdout_flush();
}

// Compiles the prepared source text; the syntax tree and then the text are
// let go once compiled: running needs only the chunk.
Result<CompiledScript> compile_source(const std::string& display, const fs::path& canonical, SourceText& source) {
    fs::path folder_path = canonical.parent_path();
    CompiledScript script{display, folder_path.empty() ? std::string(".") : display_path_of(folder_path), {}};
    auto chunk = [&]() -> Result<Ref<Chunk>> {
        Parser parser = Parser::new_str(display, source.body);
        auto program = parser.parse_program();
        if (!program) return fail(format_syntax_error(program.error()));
        auto compiled = compile_program(Compiler::for_path_str(display, script.folder), std::move(program.value()));
        if (!compiled) return fail(format_compile_error(compiled.error()));
        return std::move(compiled.value());
    }();
    std::string().swap(source.body);
    if (!chunk) return fail(std::move(chunk).error());
    script.chunk = std::move(chunk).value();
    return script;
}

// Runs a compiled script and reports.
Result<void> run_compiled(const CompiledScript& script, std::uint64_t step_budget) {
    Vm vm = Vm::with_root_str(script.folder);
    // What a termination signal writes before the process ends.
    const TerminationOutput watched(vm.output);
    if (auto loaded = vm.load_extensions(); !loaded) return loaded;
    if (step_budget != 0) vm.set_step_budget(step_budget);

    auto ran = vm.run_main(*script.chunk);
    if (!ran) {
        std::string text;
        {
            const TerminationOutputUse change(vm.output, TerminationOutputUse::kChange);
            text = std::move(vm.output);
            vm.output.clear();
        }
        try {
            if (!text.empty() && !text.ends_with('\n')) text += '\n';
            text += format_vm_error(ran.error());
            return fail(std::move(text));
        } catch (const std::bad_alloc&) {
            // No room to join the report to the output: the output goes out
            // as it is, and the report says only what stopped it.
            write_stdout(text);
            std::string().swap(text);
            return fail(std::string(kOutOfMemoryReport));
        }
    }
    {
        const TerminationOutputUse write(vm.output, TerminationOutputUse::kWrite);
        write_stdout(ran.value());
        vm.output.clear();
    }
    keep_script_alive(vm);
    // Their reports are on standard error already.
    if (vm.events.callback_failed) return fail(std::string());
    return {};
}

// The checked, read and prepared source of the script at `path`.
Result<std::pair<ScriptFile, SourceText>> prepare_source(std::string_view path_text) {
    auto file = locate_script_file(std::string(path_text));
    if (!file) return fail(std::move(file).error());
    auto text = read_script_file(*file);
    if (!text) return fail(std::move(text).error());
    auto source = source_from_text(file->display, text.value());
    if (!source) return fail(std::move(source).error());
    std::string().swap(text.value());  // the source holds its own copy for as long as the run
    if (source->kind == SourceKind::Template)
        return fail(file->display + ":1:1: `TPL` mode cannot be compiled directly as a normal script");
    return std::pair<ScriptFile, SourceText>(std::move(file).value(), std::move(source).value());
}

}  // namespace

Result<void> run_script_file(std::string_view path_text) {
    auto prepared = prepare_source(path_text);
    if (!prepared) return fail(std::move(prepared).error());
    ScriptFile& file = prepared->first;
    SourceText& source = prepared->second;
    Result<void> result;
    run_on_script_stack([&] {
        {
            auto script = compile_source(file.display, file.path, source);
            if (!script) {
                result = fail(std::move(script).error());
                return;
            }
            result = run_compiled(script.value(), 0);
        }
        // The cycles the script left behind go with its Vm, on its thread.
        collect_cycles();
    });
    return result;
}

Result<CompiledScript> compile_script_file(std::string_view path_text) {
    auto prepared = prepare_source(path_text);
    if (!prepared) return fail(std::move(prepared).error());
    ScriptFile& file = prepared->first;
    SourceText& source = prepared->second;
    Result<CompiledScript> result = fail(std::string());
    run_on_script_stack([&] { result = compile_source(file.display, file.path, source); });
    return result;
}

Result<void> run_compiled_script(const CompiledScript& script, std::uint64_t step_budget) {
    Result<void> result;
    run_on_script_stack([&] {
        result = run_compiled(script, step_budget);
        collect_cycles();
    });
    return result;
}

}  // namespace qv
