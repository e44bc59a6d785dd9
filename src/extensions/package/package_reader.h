// The `.qvs` package reader: one package file checked as an archive of the
// system's own making (size, entry count, names, declared sizes), its
// manifest and bindings read and validated, and its entry taken out: the
// script source of a library, or the bytes of a WebAssembly module. Reads
// the file once and keeps nothing open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/descriptors/bindings.h"
#include "extensions/descriptors/manifest.h"

namespace qv {

class ZipReader;

struct PackageEntry {
    std::string name;
    std::uint64_t size = 0;  // declared uncompressed size
};

struct ExtensionPackage {
    std::string path;
    ExtensionManifest manifest;
    ExtensionBindings bindings;
    std::vector<PackageEntry> entries;     // file entries in archive order
    std::optional<std::string> entry_source;   // kind qv
    std::optional<std::string> module_bytes;   // kind wasm
};

inline constexpr std::uint64_t kMaxPackageFileBytes = 67'108'864;
inline constexpr std::uint64_t kMaxPackageEntries = 256;
inline constexpr std::uint64_t kMaxPackageEntryBytes = 33'554'432;
inline constexpr std::uint64_t kMaxPackageTotalBytes = 134'217'728;
inline constexpr std::uint64_t kMaxDescriptorBytes = 1'048'576;
inline constexpr std::uint64_t kMaxEntrySourceBytes = 4'194'304;
inline constexpr std::uint64_t kMaxModuleBytes = 33'554'432;

Result<ExtensionPackage> read_extension_package(std::string_view path);

// The path's extension is "qvs" in any letter case.
bool has_package_suffix(std::string_view path) noexcept;

// The text of entry `index` (shown as `display`): its declared size and then
// what inflates held to `limit` bytes, and UTF-8.
Result<std::string> read_archive_text_limited(const ZipReader& archive, std::uint64_t index, std::uint64_t declared,
                                              std::uint64_t limit, std::string_view display);

}  // namespace qv
