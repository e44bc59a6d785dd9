// The runtime record of a project folder: its app.json read, then the
// record completed (server.qv, the main script's worker, the entry), or the
// start-up error page in its place.
#pragma once

#include <filesystem>
#include <optional>

#include "app/state/app_state.h"

namespace qv {

AppRuntime load_project_state(const std::filesystem::path& folder);
// With `previous`, the configuration in use, an unreadable app.json keeps
// its dev and window sections on the error page (a hot reload).
AppRuntime load_project_state_with(const std::filesystem::path& folder, const std::optional<AppJson>& previous);

}  // namespace qv
