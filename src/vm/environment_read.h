// How the settings of the process read the environment: through the QV
// module's table of script changes first, then the process environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The variable's text; none when it is unset or not valid UTF-8.
std::optional<std::string> environment_setting(std::string_view name);

}  // namespace qv
