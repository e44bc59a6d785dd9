// The lines a starting application prints on standard output: what opened,
// the configuration's main values, the main script, the local service and
// the start-up error.
#pragma once

#include <string>
#include <vector>

#include "app/state/app_state.h"

namespace qv {

std::vector<std::string> start_summary_lines(const AppRuntime& runtime);

}  // namespace qv
