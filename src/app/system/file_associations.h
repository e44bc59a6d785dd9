// A packaged application's file associations, registered for the current
// user each time it starts: the registry values that name its types and its
// open command, and the freedesktop files that make the desktop use them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bundle/app_json.h"
#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

struct RegistryValue {
    std::string key;
    std::optional<std::string> name;  // none: the key's default value
    std::string text;
};

// app.name when the id was generated, else app.id, with every character
// other than an ASCII letter, digit or "-" as "_"; "App" when empty.
std::string association_name_part(const AppInfo& app);

// The values of every extension of every entry, in writing order.
Result<std::vector<RegistryValue>, DesktopError> file_association_registry_values(const AppJson& config,
                                                                                  const std::string& exe_path);

// Writes the values to the registry store, then exports the associations
// as freedesktop files (see freedesktop_export.h). The first failure ends
// it; what was written before stays.
Result<void, DesktopError> register_file_associations(const AppJson& config, const std::filesystem::path& exe);
// The same for the running executable (an Io error when the system does not
// tell its path).
Result<void, DesktopError> register_file_associations(const AppJson& config);

}  // namespace qv
