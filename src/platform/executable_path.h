// Where the running program's file is.
#pragma once

#include <filesystem>
#include <optional>

namespace qv {

// The absolute path of the running executable, or none when the system does
// not tell it.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace qv
