// The text rules every extension descriptor shares: the snake_case name rule
// of extension, function, method and parameter names, the in-package path
// rule of manifest paths and archive entries, and the three-part version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lang/result.h"

namespace qv {

// An ASCII lowercase letter, then lowercase letters, digits and single
// underscores, not ending with one.
bool is_snake_case_name(std::string_view text) noexcept;

// Non-empty, no backslash, not rooted, and every "/" segment non-empty,
// neither "." nor "..", without ":". Looks only at the text.
bool is_safe_relative_path(std::string_view text) noexcept;

struct ManifestVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    auto operator<=>(const ManifestVersion&) const = default;
};

// Three dot-separated numbers without leading zeros; whatever follows the
// first "+" or "-" is ignored, but no part of the text may hold "/", "\\"
// or "..". The error text quotes the whole input.
Result<ManifestVersion> parse_manifest_version(std::string_view text);

// The engine version manifests are held against.
inline constexpr std::string_view kEngineVersionText = "1.1.3";
inline constexpr ManifestVersion kEngineVersion{1, 1, 3};

}  // namespace qv
