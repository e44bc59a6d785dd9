// `qv_app build`: the project in a folder becomes dist/{app.name}, a copy of
// the engine that carries the application's icons, its version information,
// whether it starts windowed, and the packed application appended as a
// bundle. The copy is made and checked under a temporary name; the old
// output is replaced only by a complete one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bundle/app_json.h"
#include "bundle/desktop_error.h"
#include "bundle/icon_resources.h"
#include "lang/result.h"

namespace qv {

// The icon groups of a project: app.icon as group 1, then each association
// icon as its association's group, in list order. Config errors for icon
// files that are not there.
struct IconGroupFile {
    std::uint16_t id = 0;
    std::filesystem::path file;
};
Result<std::vector<IconGroupFile>, DesktopError> project_icon_groups(const std::filesystem::path& folder,
                                                                     const AppJson& config);

// The lines to print on success; `engine` is the executable copied (none
// when the running one's path could not be read).
Result<std::vector<std::string>, DesktopError> build_command(const std::filesystem::path& folder,
                                                             const std::optional<std::filesystem::path>& engine);

}  // namespace qv
