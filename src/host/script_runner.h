// Runs one script file for the command line and the prompt.
#pragma once

#include <string_view>

#include "lang/result.h"

namespace qv {

// Checks, reads, compiles and runs the script at `path` (a relative path is
// taken against the current folder), then keeps it alive in the event loop
// while timers, task callbacks or network services need it. The error text is
// ready to print; it is empty when a callback of the event loop failed, whose
// report is on standard error already.
Result<void> run_script_file(std::string_view path);

}  // namespace qv
