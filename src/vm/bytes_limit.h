// The byte-length ceiling of byte strings (QV_BYTES_LIMIT), which every
// operation that makes one checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lang/result.h"

namespace qv {

inline constexpr std::uint64_t kBytesLimitDefault = 16'777'216;
inline constexpr std::uint64_t kBytesLimitMax = 67'108'864;

// The limit, read from the environment once per process; a setting that
// cannot be used is kept as its error text and reported by every check.
Result<std::uint64_t> bytes_limit_config();
// Reads one setting text (the raw environment value, or none when unset);
// the rules bytes_limit_config applies, exposed for tests.
Result<std::uint64_t> bytes_limit_from_setting(const std::string* raw);

// "{name}: byte length {length} exceeds QV_BYTES_LIMIT {limit}" above the limit.
Result<void> bytes_check_limit(std::uint64_t length, std::string_view name);

}  // namespace qv
