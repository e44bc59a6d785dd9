// The process-wide table of environment changes made by scripts (QV.set_env,
// QV.remove_env, the PATH methods). The process environment itself is never
// changed: every reader of a variable asks this table first, and the process
// module applies the table to the children it starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"

namespace qv {

inline constexpr std::string_view kEnvOverridePoisoned = "QV environment variable override lock is poisoned";

// One change: a set value, or none for a removed name.
struct EnvOverride {
    std::string name;
    std::optional<std::string> value;
};

// The variable as scripts see it: the table's value (none for a removed
// name), else the process environment's (none when unset or not valid
// UTF-8). A poisoned table is skipped.
std::optional<std::string> env_value(std::string_view name);

// The variable in the process environment alone.
std::optional<std::string> process_env_value(std::string_view name);

// Names are matched exactly (case-sensitively). Both fail only with
// kEnvOverridePoisoned.
Result<void> env_override_set(std::string_view name, std::string_view value);
Result<void> env_override_remove(std::string_view name);

// Every change, in the order the names were first changed, copied under the
// table's lock; kEnvOverridePoisoned when poisoned.
Result<std::vector<EnvOverride>> env_override_changes();

}  // namespace qv
