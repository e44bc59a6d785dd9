// How `pack` and `build` put a finished output in place: the new file is
// written under a temporary name beside it, and the old output is held as a
// backup until the new one has taken its place.
#pragma once

#include <filesystem>
#include <string_view>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

// `folder` joined with ".{name}.qv-build-{pid}-{nanoseconds}.{tag}.qvr": the
// process id and the time since 1970 (0 for a clock before it) keep
// concurrent builds apart.
std::filesystem::path build_temp_package_path(const std::filesystem::path& folder, std::string_view name,
                                              std::string_view tag);
// The same for an executable: ".{name}.qv-build-{pid}-{nanoseconds}.{tag}".
std::filesystem::path build_temp_exe_path(const std::filesystem::path& folder, std::string_view name,
                                          std::string_view tag);

// Deletes `path` when it exists; a failure is build_output_replace_error
// with `action`. A path that is not there, or whose existence cannot be
// established, is left alone.
Result<void, DesktopError> remove_file_if_exists(const std::filesystem::path& path, std::string_view action);

// Moves `final_path` to `backup` (when it exists), then `temporary` to
// `final_path`, then deletes the backup. A failed second move puts the old
// output back. Failures: "Failed to back up old executable before
// replacement" and "Failed to write final output file", naming the final path.
Result<void, DesktopError> replace_output_file(const std::filesystem::path& temporary,
                                               const std::filesystem::path& final_path,
                                               const std::filesystem::path& backup);

}  // namespace qv
