// The rules an application's configuration texts must pass: paths relative to
// the project, resource patterns, icon files, names and ids. Each refusal is a
// Config error naming the field by `label`.
#pragma once

#include <string_view>

#include "bundle/app_json.h"

namespace qv {

// app.entry, app.main, app.icon and association icons.
Result<void, DesktopError> validate_relative_path_field(std::string_view value, std::string_view label);
// The entries of `resources` and `exclude`; glob characters are allowed.
Result<void, DesktopError> validate_resource_pattern(std::string_view value, std::string_view label);
Result<void, DesktopError> require_ico_extension(std::string_view value, std::string_view label);
// The name check of the packaging commands before they name their output.
Result<void, DesktopError> validate_app_name(std::string_view name);
// The checks of a parsed and normalised configuration, in their order.
Result<void, DesktopError> validate_app_json(const AppJson& config);

}  // namespace qv
