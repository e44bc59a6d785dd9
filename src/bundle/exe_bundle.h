// The application bundle appended to a copy of the desktop engine: the
// payload, then its length as 8 little-endian bytes, then the marker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

// The last bytes of an executable that carries an application bundle.
inline constexpr std::string_view kExeBundleMarker = "QV_APP_BUNDLE_V1";
inline constexpr std::uint64_t kExeBundleTrailerBytes = 8 + kExeBundleMarker.size();

// True when the file at `exe` ends with the bundle marker; false when it does
// not or cannot be read. Reads only the marker's bytes.
bool exe_bundle_probe(const std::filesystem::path& exe);

// The payload in front of the trailer; none when the file carries no bundle.
Result<std::optional<std::string>, DesktopError> exe_bundle_read(const std::filesystem::path& exe);

}  // namespace qv
