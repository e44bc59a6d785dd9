/*
 * Takes a script path through reading, parsing, compiling and one run in a new machine, and turns
 * the failure of a stage into a Config error. `run_server_script` does the file work first, so
 * nothing is executed unless the whole text was read and is valid UTF-8. `compile_and_run` then
 * gives back plain error text, which its caller wraps. Path, text and result are shared with the
 * run by reference, so the run must be over before the result is read.
 */
#include "app/worker/server_script.h"

#include <cerrno>
#include <functional>
#include <string>
#include <system_error>

#include "lang/compiler.h"
#include "lang/cycle_collector.h"
#include "lang/errors.h"
#include "lang/file_read.h"
#include "lang/parser.h"
#include "lang/source_text.h"
#include "lang/utf8_valid.h"
#include "platform/large_stack_thread.h"
#include "platform/os_error.h"
#include "platform/standard_output.h"
#include "vm/vm.h"

namespace qv {
namespace fs = std::filesystem;

namespace {

// The machine is a local of this function and is gone when it returns, so the caller's cycle
// collection runs after it.
Result<void, std::string> compile_and_run(const std::string& display, const std::string& folder,
                                          const std::string& text) {
    auto source = source_from_text(display, text);
    if (!source) return fail(std::move(source).error());
    if (source->kind == SourceKind::Template) return fail(display + ":1:1: The Web entry file must be a regular QV script");
    Parser parser = Parser::new_str(display, source->body);
    auto program = parser.parse_program();
    if (!program) return fail(format_syntax_error(program.error()));
    auto chunk = compile_program(Compiler::for_path_str(display, folder), std::move(program.value()));
    if (!chunk) return fail(format_compile_error(chunk.error()));

    Vm vm = Vm::with_root_str(folder);
    if (auto loaded = vm.load_extensions(); !loaded) return fail(std::move(loaded).error());
    auto ran = vm.run_main(**chunk);
    if (!ran) {
        // Output made before the failure goes in front of the error text, on its own line: output
        // `a` and error `e` give `a`, a line break, then `e`.
        std::string report = std::move(vm.output);
        vm.output.clear();
        if (!report.empty() && !report.ends_with('\n')) report += '\n';
        report += format_vm_error(ran.error());
        return fail(std::move(report));
    }
    if (!ran->empty()) {
        stdout_write(*ran);
        stdout_flush();
    }
    vm.output.clear();
    return {};
}

}  // namespace

Result<void, DesktopError> run_server_script(const fs::path& script) {
    std::error_code failed;
    // A status that cannot be read also gives false, so it is reported as a missing script.
    if (!fs::is_regular_file(script, failed))
        return fail(DesktopError::config("Required server-mode script does not exist: " + script.string()));
    const fs::path canonical = fs::canonical(script, failed);
    if (failed)
        return fail(DesktopError::config("Failed to resolve path `" + script.string() +
                                         "`: " + os_error_text(failed.value())));
    const std::string display = canonical.generic_string();
    std::string text;
    int error = 0;
    if (!read_source_bytes(display, text, error))
        return fail(DesktopError::config("Failed to read `" + display + "`: " +
                                         (error == EFBIG ? source_too_large_text() : os_error_text(error))));
    if (auto fault = utf8_first_fault(text))
        return fail(DesktopError::config("Failed to read `" + display + "`: " + utf8_fault_text(*fault)));
    const fs::path parent = canonical.parent_path();
    // The machine is rooted at the script's own folder, not at the process's current one; `.` is
    // used only when there is no parent.
    const std::string folder = parent.empty() ? std::string(".") : parent.generic_string();

    Result<void, std::string> ran;
    // Script calls nest on the native stack: the run gets a stack of a
    // script thread's size, or this thread's when none can be made.
    auto work = [&] {
        ran = compile_and_run(display, folder, text);
        collect_cycles();
    };
    if (!run_on_thread_with_stack(kScriptStackBytes, work)) work();
    if (!ran) return fail(DesktopError::config(std::move(ran).error()));
    return {};
}

}  // namespace qv
