// Where the main window's web data lives, by app.storage: "app" in a
// private folder per application, "private" nowhere on disk, "global" in the
// toolkit's default place.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bundle/app_json.h"
#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

enum class ProfileKind { Global, Ephemeral, Folder };

struct ProfileChoice {
    ProfileKind kind = ProfileKind::Global;
    std::filesystem::path folder;  // Folder only
};

// The application name when its id was generated, else the id, as one
// folder-name component.
std::string profile_key(const AppInfo& app);

using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

// For "app": $XDG_DATA_HOME (when absolute) or $HOME/.local/share, then
// `engine_identifier`, "profiles" and the key.
Result<ProfileChoice, DesktopError> choose_profile(const AppJson& config, std::string_view engine_identifier,
                                                   const EnvironmentReader& environment);

// Makes the folder and any missing parent below the data folder, each
// readable by the owner only.
Result<void, DesktopError> make_profile_folder(const std::filesystem::path& folder);

// The first main window's choice, kept for the process; later calls leave
// it as it is. The overlay windows share it.
void register_profile_directory(const ProfileChoice& choice);
std::optional<ProfileChoice> registered_profile_directory();

}  // namespace qv
