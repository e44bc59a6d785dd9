// `qv_app associate`: the running engine becomes the program that opens
// `.qvr` packages for the current user.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

inline constexpr std::string_view kQvrProgId = "QVLang.QVR";

// The lines to print on success; `engine` is the running executable.
Result<std::vector<std::string>, DesktopError> associate_command(const std::filesystem::path& engine);

}  // namespace qv
