// Copying a packaged or bundled application's resources into a temporary
// folder that its scripts run from.
#pragma once

#include <string_view>

#include "app/state/temp_dir_guard.h"
#include "bundle/app_source.h"
#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

// The texts of one kind of copy.
struct MaterializeTexts {
    std::string_view exhausted;  // no free folder name
    std::string_view absolute;   // "{}" the path
    std::string_view unsafe;     // "{}" the path
};
// For the folder `server.qv` runs in, and for the main script's.
extern const MaterializeTexts kServerMaterializeTexts;
extern const MaterializeTexts kVmMaterializeTexts;

// A new folder named `prefix`... holding every resource `source` lists. A
// path that is absolute or has a component other than a plain name or "."
// ("\" separates too) is a Bundle error; a failure removes the folder.
Result<TempDirGuard, DesktopError> materialize_resources(const AppSource& source, std::string_view prefix,
                                                         const MaterializeTexts& texts);

}  // namespace qv
