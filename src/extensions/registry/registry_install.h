// `qv install <name> [version] [--project <dir>]`: a published extension
// fetched from the extension registry, checked against the registry's
// record and this runtime, verified by size and SHA-256, installed into the
// project with a README beside it, and proven by loading the project's
// extensions once. A failure leaves the project as it was.
#pragma once

#include <string>
#include <vector>

#include "lang/result.h"

namespace qv {

// The words after "install".
Result<void> install_from_registry(const std::vector<std::string>& args);

}  // namespace qv
