// Packing a project folder into the bytes of a `.qvr` package, built in
// memory: the same unchanged folder always gives the same bytes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bundle/app_json.h"
#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

struct PackResult {
    std::string bytes;
    std::vector<std::string> files;  // the packed resources in their order, qvr.json not among them
};

inline constexpr std::uint64_t kQvrMaxIconBytes = 16777216;  // 16 MiB

Result<PackResult, DesktopError> pack_project(const std::filesystem::path& folder, const AppJson& config);

}  // namespace qv
