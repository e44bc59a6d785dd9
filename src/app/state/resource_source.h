// What the running application needs of its resource source: where it comes
// from, and listing, reading and testing its resources by their
// project-relative "/" paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

enum class SourceOrigin { Directory, Bundle, Qvr, BuiltIn };

struct ResourceSource {
    SourceOrigin origin = SourceOrigin::Directory;
    std::filesystem::path root;  // Directory: the project folder
    // Every resource path, in ascending byte order.
    std::function<std::vector<std::string>()> list_files;
    std::function<Result<std::vector<std::uint8_t>, DesktopError>(std::string_view)> read;
    std::function<bool(std::string_view)> exists;
};

// The files of a project folder.
ResourceSource directory_resources(std::filesystem::path root);
// Resources held in memory under `origin` (built-in pages; copies of a
// package's or bundle's table).
ResourceSource memory_resources(SourceOrigin origin, std::map<std::string, std::string> files);

}  // namespace qv
