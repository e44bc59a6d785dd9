// The production commands' handlers in the dispatcher: workspaces,
// credentials, the data store and its clean-up.
#pragma once

#include "app/commands/dispatcher.h"
#include "app/commands/production_state.h"

namespace qv {

// Puts the handlers of the workspace, credential and data commands in
// place. `state` and `app_data_name` must outlive the dispatcher's calls.
void register_production_commands(CommandDispatcher& dispatcher, ProductionState& state, AppDataName app_data_name);

}  // namespace qv
