// The naming rules of `.qvr` packages: the file extension, the ZIP signature,
// resource paths and their components, and engine version texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

// The engine version packages are written with and checked against.
inline constexpr std::string_view kQvEngineVersion = "1.1.3";

// Fails unless the path's extension is "qvr" in any ASCII case.
Result<void, DesktopError> check_qvr_extension(const std::filesystem::path& path);

// Whether `bytes` begin with a ZIP local-file header signature.
bool is_zip_data(std::string_view bytes);

// A resource path as a caller or an archive names it: not blank, no NUL, no
// root or prefix, no "..".
Result<void, DesktopError> validate_qvr_resource_path(std::string_view text);

// One plain component of a stored entry name (`name`, for the texts): UTF-8,
// portable to every file system packages are unpacked on, and no device name.
Result<void, DesktopError> check_qvr_name_component(std::string_view component, std::string_view name);

// "1.2.3-beta" -> {1, 2, 3}: one to four decimal parts before any "-".
Result<std::vector<std::uint64_t>, DesktopError> parse_qv_version(std::string_view text);

// Whether version `have` is older than `need`, the shorter padded with zeros.
bool qv_version_older(std::vector<std::uint64_t> have, std::vector<std::uint64_t> need);

}  // namespace qv
