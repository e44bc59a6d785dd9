// The registry's JSON answer for one extension: its name, the version to
// install when none is asked for, and the published versions. Keys of other
// names are skipped; a repeated or missing key, a value of the wrong type or
// anything after the answer makes it unreadable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"

namespace qv {

struct RegistryVersion {
    std::string version;
    std::string file;
    std::string download_url;
    std::string sha256;
    std::uint64_t size = 0;
    std::string qv_min_version;
    std::string kind;
    std::string abi;
    bool yanked = false;
    std::optional<std::vector<std::string>> permissions;  // carried, not used
};

struct RegistryInfo {
    std::string name;
    std::string latest;
    std::vector<RegistryVersion> versions;
};

// The error is the reader's message, with its line and column.
Result<RegistryInfo> parse_registry_info(std::string_view text);

}  // namespace qv
