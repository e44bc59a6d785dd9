// Project creation from the setup page: `project_create` writes a new
// project into the folder the engine was started in, and `project_restart`
// starts a new engine on it and ends this one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/commands/project_input.h"
#include "app/state/app_state.h"
#include "lang/result.h"

namespace qv {

class CommandDispatcher;

inline constexpr std::string_view kProjectCreatedText = "Created successfully";
inline constexpr std::string_view kSetupPageOnlyText = "The project creation command is only available on the setup page";

struct ProjectRestartHooks {
    // Stops what must not outlive this engine (managed processes, HTTP
    // streams); it runs before the new engine starts.
    std::function<void()> exit_cleanup;
    // Ends the process with status 0. Left empty: the standard streams are
    // flushed and the process exits at once, running no further clean-up.
    std::function<void()> exit_now;
    // The engine's executable; left empty, the running program's own path.
    std::function<std::optional<std::filesystem::path>()> engine_path;
};

// The answer, always a JSON object: {"error": false, "message": "Created
// successfully", "data": {"files": [...]}} or {"error": true, "message":
// the failure's text, "data": null}. Holds the application state's lock
// throughout. A failure while writing removes what this call wrote.
std::string project_create(AppState& state, const CreateProjectInput& input);

// Starts "{engine} run {current folder}" detached, after the clean-up, then
// calls exit_now. Gives the rejection's text when nothing was started.
Result<void> project_restart(const ProjectRestartHooks& hooks);

// `state` must outlive the dispatcher's calls.
void register_project_commands(CommandDispatcher& dispatcher, AppState& state, ProjectRestartHooks hooks);

}  // namespace qv
