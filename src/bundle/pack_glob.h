// What the package writer needs of the glob engine: the files a pattern of
// the writer's dialect matches, and the package path of a relative path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

// The paths matching `glob` ("/"-separated, absolute): "*" and "?" inside one
// component, classes in brackets, "**" as a whole component for any number of
// folders.
Result<std::vector<std::filesystem::path>, DesktopError> pack_glob_matches(std::string_view glob);

// The "/"-joined plain components of `relative`, read with the product's
// path grammar.
Result<std::string, DesktopError> bundle_path_from_relative(const std::filesystem::path& relative);

}  // namespace qv
