// An extension project folder checked as a package before it is packed:
// its files collected (links refused, build and version-control folders
// skipped, the output package itself left out) under the package limits,
// its manifest and bindings read and validated, and its entry read. The
// result is an ExtensionPackage, so folders and read archives are checked
// alike afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/package/package_reader.h"

namespace qv {

// One file of a project: its in-package name ("/"-separated), where it lies
// and its size when the folder was listed.
struct PackageFileEntry {
    std::string name;
    std::string source;
    std::uint64_t size = 0;
};

struct CheckedProject {
    ExtensionPackage package;
    std::vector<PackageFileEntry> files;  // in byte order of their names
};

// `folder` is canonical; `output` (absolute) is left out of the package.
Result<CheckedProject> check_extension_package(const std::string& folder, const std::optional<std::string>& output);

// `folder`/manifest.json read (at most 1 MiB of UTF-8) and validated.
Result<ExtensionManifest> read_project_manifest(const std::string& folder);

// At most `limit` bytes of a regular file, named `shown` in messages.
Result<std::string> read_file_limited(const std::string& path, std::uint64_t limit, std::string_view shown);
// The same, as UTF-8 text.
Result<std::string> read_text_file_limited(const std::string& path, std::uint64_t limit, std::string_view shown);

}  // namespace qv
