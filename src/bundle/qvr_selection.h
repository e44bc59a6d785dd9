// Which files of a project folder a package holds: the configured patterns
// and the paths the configuration implies, less the exclusions and the
// output folder.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "bundle/app_json.h"
#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

// Package path -> canonical source path, in ascending byte order. `root` is
// the project's canonical folder.
Result<std::map<std::string, std::filesystem::path>, DesktopError> select_project_files(
    const std::filesystem::path& root, const AppJson& config);

}  // namespace qv
