// Where the extension registry is: the origin in the setting
// QV_EXT_REGISTRY, or the public registry's; its base address for every
// request is the origin followed by "/api/ext". Only an https origin is
// taken, or an http one whose host is the loopback interface (a registry on
// the same machine, as tests and mirrors run it).
#pragma once

#include <string>
#include <string_view>

#include "lang/result.h"

namespace qv {

inline constexpr std::string_view kRegistrySetting = "QV_EXT_REGISTRY";
inline constexpr std::string_view kDefaultRegistryOrigin = "https://registry.qv-lang.org";
inline constexpr std::string_view kRegistryApiPath = "/api/ext";

// `text` as an origin ("scheme://host[:port]", a final "/" allowed), or
// "QV_EXT_REGISTRY must be ..." naming what is wrong.
Result<std::string> registry_origin_from(std::string_view text);

// The base address from the setting as it is now (default when unset).
Result<std::string> registry_base_address();

}  // namespace qv
