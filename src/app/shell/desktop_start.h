// Running a desktop application: choosing its source, building its state,
// printing the start summary and running the window's event loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

// On success it does not return: the event loop ends the process.
Result<void, DesktopError> run_desktop_app(const std::optional<std::string>& target, std::vector<std::string> args);

}  // namespace qv
