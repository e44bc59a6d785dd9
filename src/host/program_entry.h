// The shared `main` of both programs once the console path is taken: console
// set-up, command-line dispatch, the banner, the usage table and the prompt.
#pragma once

#include <string_view>

namespace qv {

inline constexpr std::string_view kVersionText = "v1.1.3";

// Runs the command line (argv[0] is the program path and is skipped) and gives
// the process exit status: 1 when the requested script, command or option
// failed, 0 otherwise (always 0 once the prompt has run).
int console_main(int argc, char** argv);

// Writes the usage table to standard output.
void print_usage();

}  // namespace qv
