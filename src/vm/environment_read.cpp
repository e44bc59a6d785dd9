/*
 * Forwards to env_value, so script changes hide the process environment's values.
 */
#include "vm/environment_read.h"

#include "vm/env_overrides.h"

namespace qv {

std::optional<std::string> environment_setting(std::string_view name) { return env_value(name); }

}  // namespace qv
