// The folder, path, file and version helpers the extension tools and the registry
// installer share: the project folder, absolute and identity forms of
// paths, the install location of an extension, and the strict three-part
// version of the command line and the registry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "extensions/descriptors/names.h"
#include "lang/result.h"

namespace qv {

inline constexpr std::string_view kPackageSuffix = "qvs";

// The canonical form of an existing folder; "Failed to resolve directory
// `{}`: {}" or "`{}` is not a directory".
Result<std::string> resolve_project_dir(std::string_view path);

// `path` joined to the current folder when relative, lexically normalised.
Result<std::string> absolute_normalized_path(std::string_view path);

// Equal for two paths that name the same file: the canonical form, or the
// lexical one for a path that cannot be canonicalised (a file not made yet).
std::string path_identity_key(std::string_view path);

// <project>/extensions/<name>, the file "<name>-<version>.qvs" and the two joined.
std::string extension_install_dir(std::string_view project, std::string_view name);
std::string extension_package_file_name(std::string_view name, std::string_view version);
std::string extension_install_target(std::string_view project, std::string_view name, std::string_view version);
// The install target, refused unless it is a file directly in the folder of
// the extension under <project>/extensions (checked before anything is
// written): "Extension install target `{}` lies outside `{}`".
Result<std::string> checked_install_target(std::string_view project, std::string_view name,
                                           std::string_view version);

// Exactly three dot-separated runs of ASCII digits (leading zeros allowed),
// each fitting 64 bits; no suffix.
Result<ManifestVersion> parse_cli_version(std::string_view text);
// The same, failing with "Invalid {label} `{text}`: {reason}".
Result<ManifestVersion> parse_version_field(std::string_view text, std::string_view label);

// `content` as the whole file at `path`, which `create` (O_EXCL or
// O_TRUNC) says may or may not exist; the error is the system's text.
Result<void> write_whole_file(const std::string& path, std::string_view content, int create);

// "-h" or "--help".
bool is_help_flag(std::string_view word) noexcept;

// The path's display form after lexical normalisation, as success reports show it.
std::string shown_path(std::string_view path);

// Path text in backticks, as messages quote names and values.
std::string ticked(std::string_view text);

}  // namespace qv
