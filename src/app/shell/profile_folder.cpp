/*
 * Decides where web data is kept, prepares that folder, and remembers the decision for the
 * process. Choosing only computes a path and touches no disk; a Folder choice must go through
 * make_profile_folder before the folder can be relied on. The remembered choice is guarded by a
 * mutex and handed out as a copy.
 */
#include "app/shell/profile_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "app/state/profile_name.h"

namespace qv {

namespace {

std::mutex registry_mutex;
std::optional<ProfileChoice> registry;  // under registry_mutex

}  // namespace

std::string profile_key(const AppInfo& app) { return sanitize_profile_name(app.id_generated ? app.name : app.id); }

Result<ProfileChoice, DesktopError> choose_profile(const AppJson& config, std::string_view engine_identifier,
                                                   const EnvironmentReader& environment) {
    if (config.app.storage == "private") return ProfileChoice{ProfileKind::Ephemeral, {}};
    // A storage value other than "private" and "app" ends up as Global, not as an error.
    if (config.app.storage != "app") return ProfileChoice{ProfileKind::Global, {}};
    std::filesystem::path data_home;
    // A relative or empty value counts as unset. With XDG_DATA_HOME "data" and HOME "/home/u", the
    // base is /home/u/.local/share.
    if (auto xdg = environment("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
        data_home = *xdg;
    } else if (auto home = environment("HOME"); home && !home->empty() && (*home)[0] == '/') {
        data_home = std::filesystem::path(*home) / ".local" / "share";
    } else {
        return fail(DesktopError::config("Failed to resolve application data directory: "
                                         "neither XDG_DATA_HOME nor HOME names an absolute folder"));
    }
    return ProfileChoice{ProfileKind::Folder,
                         data_home / std::string(engine_identifier) / "profiles" / profile_key(config.app)};
}

Result<void, DesktopError> make_profile_folder(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        // An existing part is accepted with the mode it has; only parts made here get 0700. EEXIST
        // also comes back for a plain file, so the last part is checked again below.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(DesktopError::io_text("Create profile folder " + partial.string() + ": " + std::strerror(errno)));
    }
    // lstat does not follow a symbolic link in the last part, so a link to a folder is refused
    // too.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return fail(DesktopError::io_text("Profile folder is not a folder: " + folder.string()));
    // An older run may have left it open to others.
    if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return fail(DesktopError::io_text("Protect profile folder " + folder.string() + ": " + std::strerror(errno)));
    return {};
}

void register_profile_directory(const ProfileChoice& choice) {
    std::lock_guard lock(registry_mutex);
    if (!registry) registry = choice;
}

std::optional<ProfileChoice> registered_profile_directory() {
    std::lock_guard lock(registry_mutex);
    return registry;
}

}  // namespace qv
