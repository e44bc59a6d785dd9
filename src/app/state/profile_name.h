// Names and stamps the running application derives from its configuration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// One safe folder-name component: characters that file names may not hold,
// and control characters, become "_"; blanks and dots at both ends go; an
// empty result is "app".
std::string sanitize_profile_name(std::string_view name);

// Whole milliseconds since 1970-01-01 00:00 UTC; 0 before that.
std::uint64_t now_unix_millis();

}  // namespace qv
