// `qv ext <cmd>`: the extension tools of the command line and the prompt
// (`new`, `build`, `install`, `info`, `check`). Each runs on the calling
// thread, reports on standard output and returns one error text, which the
// caller prints.
#pragma once

#include <string>
#include <vector>

#include "lang/result.h"

namespace qv {

// The words after "ext".
Result<void> ext_command(const std::vector<std::string>& args);

void print_ext_usage();

}  // namespace qv
