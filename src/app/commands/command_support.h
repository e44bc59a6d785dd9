// Small routines that several desktop commands share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"

namespace qv {

// The desktop capability; the screen tools need the screen capability too.
Result<void> require_desktop_permission();
Result<void> require_screen_permission();

// The text unchanged, or "{label} cannot be empty" when it is only white space.
Result<std::string> require_non_empty_text(std::string_view text, std::string_view label);

// An absolute path unchanged, a relative one joined to the current folder.
Result<std::string> absolute_path_text(std::string_view path);

// This process's environment as "NAME=value" entries, for a child that
// inherits it.
std::vector<std::string> current_environment();

}  // namespace qv
