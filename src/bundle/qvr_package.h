// An opened `.qvr` package: every entry judged at open, the resources indexed
// by their normalised paths, reads capped and checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/app_json.h"
#include "bundle/desktop_error.h"
#include "bundle/qvr_manifest.h"
#include "lang/result.h"

namespace qv {

class ZipReader;

inline constexpr std::uint64_t kQvrMaxPackageBytes = 268435456;  // 256 MiB
inline constexpr std::uint64_t kQvrMaxEntries = 4096;
inline constexpr std::uint64_t kQvrMaxEntryBytes = 134217728;  // 128 MiB
inline constexpr std::uint64_t kQvrMaxTotalBytes = 536870912;  // 512 MiB
inline constexpr std::uint64_t kQvrMaxInternalTextBytes = 1048576;
inline constexpr std::string_view kQvrManifestName = "qvr.json";

struct QvrIndexEntry {
    std::string stored_name;  // the entry's name as the archive holds it
    std::uint64_t position = 0;  // its place in the central directory
    std::uint64_t declared_size = 0;
};

class QvrPackage;
using QvrPackageRef = std::shared_ptr<const QvrPackage>;

class QvrPackage {
public:
    // Judges every entry of `archive` and indexes the package.
    static Result<QvrPackageRef, DesktopError> open(std::filesystem::path source_path,
                                                    std::unique_ptr<ZipReader> archive,
                                                    std::shared_ptr<const std::string> bytes,
                                                    std::uint64_t package_bytes);
    ~QvrPackage();
    QvrPackage(const QvrPackage&) = delete;
    QvrPackage& operator=(const QvrPackage&) = delete;

    const std::filesystem::path& source_path() const { return source_path_; }
    const QvrManifest& manifest() const { return manifest_; }
    // The package's app.json, read and validated at open.
    const AppJson& configuration() const { return configuration_; }
    // Normalised resource path -> entry, in ascending byte order.
    const std::map<std::string, QvrIndexEntry>& index() const { return index_; }
    std::uint64_t package_bytes() const { return package_bytes_; }
    std::uint64_t uncompressed_bytes() const { return uncompressed_bytes_; }

    // The entry's bytes, at most `cap` of them; `name` is the text reported.
    Result<std::string, DesktopError> read_entry(const QvrIndexEntry& entry, std::string_view name,
                                                 std::uint64_t cap) const;

private:
    QvrPackage() = default;
    Result<std::string, DesktopError> read_internal_text(std::string_view name) const;
    std::filesystem::path source_path_;
    std::shared_ptr<const std::string> bytes_;  // what a package from memory reads from
    std::unique_ptr<ZipReader> archive_;
    std::uint64_t package_bytes_ = 0;
    QvrManifest manifest_;
    AppJson configuration_;
    std::map<std::string, QvrIndexEntry> index_;
    std::uint64_t uncompressed_bytes_ = 0;
    mutable std::mutex lock_;  // reads seek inside the one archive
    mutable bool poisoned_ = false;  // a read ended by an exception while holding it
};

Result<QvrPackageRef, DesktopError> qvr_open_file(const std::filesystem::path& path);
Result<QvrPackageRef, DesktopError> qvr_open_bytes(std::string bytes, const std::filesystem::path& source_path);

// The resource at exactly `path` (no normalisation), at most `cap` bytes.
Result<std::string, DesktopError> qvr_read_resource(const QvrPackage& package, std::string_view path,
                                                    std::uint64_t cap);
bool qvr_contains_resource(const QvrPackage& package, std::string_view path);
// Every resource path but qvr.json, in ascending byte order.
std::vector<std::string> qvr_list_resources(const QvrPackage& package);

}  // namespace qv
