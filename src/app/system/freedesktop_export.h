// File associations as the freedesktop desktops read them: a desktop entry
// of the application listing its types in MimeType=, a shared-mime-info
// package with our own type for each extension the system does not know
// (with our entry as that type's default), then the desktop databases
// refreshed. A type the system knows (txt, md) is only listed: another
// program's default is never replaced.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bundle/app_json.h"
#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

struct AssociatedType {
    std::string extension;
    std::string mime_type;
    bool ours = false;  // a type of this application's own package
    std::string description;
};

// "QVApp.{name part}.desktop".
std::string association_desktop_id(const AppInfo& app);
// "application/x-qvapp-{name part}-{extension}" in lower case.
std::string association_own_type(const AppInfo& app, std::string_view extension);
// The type of every extension: the system's when it knows one, else ours.
std::vector<AssociatedType> associated_types(const AppJson& config);

std::string association_desktop_entry_text(const AppInfo& app, const std::filesystem::path& exe,
                                           const std::vector<AssociatedType>& types);
std::string association_mime_package_text(const std::vector<AssociatedType>& types);

// Writes the desktop entry under $XDG_DATA_HOME/applications, the package
// under $XDG_DATA_HOME/mime/packages and the defaults of our types in
// $XDG_CONFIG_HOME/mimeapps.list (only where none is set), then runs
// update-mime-database and update-desktop-database, whose failures are
// ignored.
Result<void, DesktopError> export_freedesktop_associations(const AppJson& config, const std::filesystem::path& exe);

inline constexpr std::string_view kQvrMimeType = "application/x-qvr";
inline constexpr std::string_view kQvrDesktopId = "QVLang.QVR.desktop";

// `.qvr` packages opened by the engine `exe`: the desktop entry
// "QVLang.QVR.desktop" running `"{exe}" run %f`, our type for *.qvr with that
// entry as its default (unless the user set one), then the databases refreshed.
Result<void, DesktopError> export_qvr_association(const std::filesystem::path& exe);

}  // namespace qv
