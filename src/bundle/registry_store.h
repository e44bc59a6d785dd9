// The current user's registry: string values under keys such as
// "Software\Classes\.qvr", kept by us in one JSON file,
// "$XDG_CONFIG_HOME/qv_app/registry.json" (or ~/.config/qv_app/): an object
// of keys, each an object of value names and texts, the key's default value
// named "". Keys and value names match without regard to ASCII case, as the
// registry's do. Every write replaces the file atomically under an exclusive
// lock, so concurrent writers of several processes lose nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

inline constexpr std::string_view kRegistryStoreFile = "registry.json";

// $XDG_CONFIG_HOME/qv_app when that variable is an absolute path, else
// $HOME/.config/qv_app; none when neither is set.
std::optional<std::filesystem::path> registry_store_folder();

// Creates the key when missing and sets the value `name` (none: the key's
// default value) to `text`; ill-formed UTF-8 is replaced as a conversion
// would. Failures are Config errors: "File-association registry value is too
// long", "create file-association registry key failed: HKCU\{key}: {cause}",
// "write file-association registry value failed: HKCU\{key}: {cause}".
Result<void, DesktopError> registry_set_string_value(std::string_view key, std::optional<std::string_view> name,
                                                     std::string_view text);
Result<void, DesktopError> registry_set_default_value(std::string_view key, std::string_view text);

// The stored text; none when the store, the key or the value is missing or
// the store cannot be read.
std::optional<std::string> registry_get_value(std::string_view key, std::optional<std::string_view> name);

}  // namespace qv
