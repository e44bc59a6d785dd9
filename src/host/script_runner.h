// Runs one script file for the command line and the prompt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lang/chunk.h"
#include "lang/result.h"

namespace qv {

// Checks, reads, compiles and runs the script at `path` (a relative path is
// taken against the current folder), then keeps it alive in the event loop
// while timers, task callbacks or network services need it. The error text is
// ready to print; it is empty when a callback of the event loop failed, whose
// report is on standard error already.
Result<void> run_script_file(std::string_view path);

// The two halves of run_script_file, for the tools that run one compiled
// program more than once (the differential tests).
struct CompiledScript {
    std::string display;  // the file's name as reports show it
    std::string folder;   // its folder: the root of the Vm that runs it
    Ref<Chunk> chunk;
};
Result<CompiledScript> compile_script_file(std::string_view path);
// With a step budget when `step_budget` is not 0 (Vm::set_step_budget).
Result<void> run_compiled_script(const CompiledScript& script, std::uint64_t step_budget = 0);

}  // namespace qv
