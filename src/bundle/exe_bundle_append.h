// Appending a package to a copy of the engine, checked by reading it back.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

// Appends `package` and the trailer to the executable at `copy` (which must
// not carry a bundle yet), then reopens the result: it must hold
// `packed_files` resources.
Result<void, DesktopError> exe_bundle_append(const std::filesystem::path& copy, std::string_view package,
                                             std::size_t packed_files);

}  // namespace qv
