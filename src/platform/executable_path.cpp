/*
 * Reads the target of the /proc/self/exe link; a failed or empty read becomes nullopt rather than
 * an exception.
 */
#include "platform/executable_path.h"

#include <system_error>

namespace qv {

std::optional<std::filesystem::path> current_executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

}  // namespace qv
