// The commands `ext_command` dispatches to, each given the words after its
// own name.
#pragma once

#include <span>
#include <string>

#include "lang/result.h"

namespace qv {

using ToolArgs = std::span<const std::string>;

Result<void> ext_new(ToolArgs args);
Result<void> ext_build(ToolArgs args);
Result<void> ext_check(ToolArgs args);
Result<void> ext_info(ToolArgs args);
Result<void> ext_install(ToolArgs args);

}  // namespace qv
