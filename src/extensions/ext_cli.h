// The extension tools of the command line: "ext <cmd>" and "install <name>".
#pragma once

#include <string>
#include <vector>

#include "lang/result.h"

namespace qv {

// Runs the extension tool named by the words after "ext" (`new`, `build`,
// `install`, `info`, `check`). The error text is ready to print.
Result<void> ext_command(const std::vector<std::string>& args);

// Installs an extension package from the extension registry; `args` are the
// words after "install".
Result<void> install_from_registry(const std::vector<std::string>& args);

}  // namespace qv
