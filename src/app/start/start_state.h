// Where a starting application comes from: a named `.qvr` or project
// folder, a bundle appended to the engine, the current folder's project, or
// the setup page. A failure while choosing never stops the start: it
// becomes the start-up error page.
#pragma once

#include <optional>
#include <string>

#include "app/state/app_state.h"

namespace qv {

struct StartState {
    AppRuntime runtime;
    bool development = false;  // running from a project folder
};

// `current_folder` and `executable` stand in for the process's own (tests);
// left empty, they are read from the system.
struct StartPlaces {
    std::optional<std::filesystem::path> current_folder;
    std::optional<std::filesystem::path> executable;
};

StartState choose_start_state(const std::optional<std::string>& target, const StartPlaces& places = {});

}  // namespace qv
