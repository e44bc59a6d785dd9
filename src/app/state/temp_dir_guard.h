// Temporary folders that a running application's copied resources live in.
// A guard is shared: the folder and everything in it go when the last copy
// of the guard does.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

class TempDirGuard {
public:
    // Owns nothing.
    TempDirGuard() = default;

    // A new folder, readable by its owner only, named `prefix` and six
    // random characters, made under temp_dir_root(). When every free name
    // was tried, the Runtime error `exhausted_text`; another failure is an
    // Io error.
    static Result<TempDirGuard, DesktopError> create(std::string_view prefix, std::string_view exhausted_text);
    // Takes over an existing folder (removed with the last guard).
    static TempDirGuard adopt(std::filesystem::path folder);

    bool empty() const noexcept { return !dir_; }
    // Empty when the guard owns nothing.
    const std::filesystem::path& path() const noexcept;
    // How many guards share the folder (0 for none), for tests.
    long holders() const noexcept { return dir_.use_count(); }

private:
    struct Owned;
    std::shared_ptr<const Owned> dir_;
};

// $XDG_RUNTIME_DIR when set and not empty, else the system's temporary folder.
std::filesystem::path temp_dir_root();

// The folder names' starts: "qv-app-server-{slug}-" and "qv-app-vm-{pid}-".
std::string server_temp_prefix(std::string_view app_name);
std::string vm_temp_prefix();
// The name's first 32 characters with every one that is not an ASCII letter,
// digit or "-" replaced by "_"; "app" for an empty name.
std::string server_folder_slug(std::string_view app_name);

}  // namespace qv
