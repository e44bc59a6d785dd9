// Where a running application's resources come from: a project folder, a
// file table appended to the executable, a package, or the engine's own
// built-in pages. Every reader asks through the three operations here with
// the same "/"-separated project-relative paths.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bundle/desktop_error.h"
#include "bundle/exe_bundle_table.h"
#include "bundle/qvr_package.h"
#include "lang/result.h"

namespace qv {

struct BuiltInPage {
    std::string name;
    std::string bytes;
};

struct DirectorySource {
    std::filesystem::path root;
};
using BundleSource = std::shared_ptr<const ExeBundle>;
using QvrSource = QvrPackageRef;
using BuiltInSource = std::shared_ptr<const std::vector<BuiltInPage>>;

// In this order: Directory, Bundle, Qvr, BuiltIn.
using AppSource = std::variant<DirectorySource, BundleSource, QvrSource, BuiltInSource>;

// Package reads through a source are capped at 128 MiB.
inline constexpr std::uint64_t kAppSourceReadCap = 134217728;

// Every resource path, in ascending byte order; what cannot be read is left out.
std::vector<std::string> app_source_list_files(const AppSource& source);
Result<std::string, DesktopError> app_source_read(const AppSource& source, std::string_view path);
// Whether the read of `path` would find a readable file.
bool app_source_exists(const AppSource& source, std::string_view path);

}  // namespace qv
