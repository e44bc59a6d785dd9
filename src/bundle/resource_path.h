// The paths by which pages and scripts ask for an application's resources,
// and the rule that a project folder's files stay inside the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

// Not blank, no NUL, not absolute, no root or prefix, no "..", read with the
// product's path grammar.
Result<void, DesktopError> validate_resource_path(std::string_view path);

// The canonical path of `relative` (a path that passed the check above)
// under the canonical `root`; links are resolved first, so one that leads
// out of the root is refused.
Result<std::filesystem::path, DesktopError> resolve_within_root(const std::filesystem::path& root,
                                                                std::string_view relative);

// Whether `path` is `root` or lies below it, compared component by component.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The value 0-15 of a hexadecimal digit.
std::optional<std::uint8_t> hex_digit_value(std::uint8_t byte);

}  // namespace qv
