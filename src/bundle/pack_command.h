// `qv_app pack`: the project in a folder becomes dist/{app.name}.qvr, written
// beside it under a temporary name, checked by opening it, then moved into
// place with the old one kept until the new one stands.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

// The lines to print on success.
Result<std::vector<std::string>, DesktopError> pack_command(const std::filesystem::path& folder);

}  // namespace qv
