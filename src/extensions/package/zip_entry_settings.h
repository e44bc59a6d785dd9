// The settings every entry of the archives this system writes carries, so
// that the same inputs always give the same bytes.
#pragma once

#include <cstdint>

namespace qv {

// 1980-01-01 00:00:00 as an MS-DOS date and time: the earliest the format holds.
inline constexpr std::uint16_t kZipDosDate1980 = (0 << 9) | (1 << 5) | 1;
inline constexpr std::uint16_t kZipDosMidnight = 0;
// A regular file of mode 0644, in the high half of the external attributes.
inline constexpr std::uint32_t kZipRegularFile0644 = 0100644u << 16;
inline constexpr std::uint32_t kZipDeflateLevel = 6;

}  // namespace qv
