// The application bundle appended to a copy of the desktop engine.
#pragma once

#include <filesystem>
#include <string_view>

namespace qv {

// The last bytes of an executable that carries an application bundle.
inline constexpr std::string_view kExeBundleMarker = "QV_APP_BUNDLE_V1";

// True when the file at `exe` ends with the bundle marker; false when it does
// not or cannot be read.
bool exe_bundle_present(const std::filesystem::path& exe);

}  // namespace qv
