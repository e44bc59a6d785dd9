// The version information of a built executable: a tree of blocks (length,
// value length, type, UTF-16 key, value, each part on a 4-byte boundary)
// with the fixed file information and the application's strings.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bundle/app_json.h"
#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

inline constexpr std::uint16_t kVersionResourceId = 1;

// The first four "."-separated parts of `version`, each the number its
// leading ASCII digits make (none: 0, above 65535: 65535); missing parts are 0.
std::array<std::uint16_t, 4> numeric_version(std::string_view version);

// The strings of the version information, in their order: key and value.
std::vector<std::pair<std::string, std::string>> version_strings(const AppJson& config, std::string_view output_name);

// The whole tree; a Bundle error when a string or a block does not fit its
// 16-bit length.
Result<std::string, DesktopError> version_resource_bytes(const AppJson& config, std::string_view output_name);

// Writes the tree into the executable's resources, replacing one it has.
Result<void, DesktopError> write_version_resource(const std::filesystem::path& exe, std::string bytes);

}  // namespace qv
