// Every command group of the running application put into the dispatcher,
// each handed the states and the event sink it works on.
#pragma once

#include <memory>

#include "app/commands/api_state.h"
#include "app/commands/dispatcher.h"
#include "app/commands/info_context.h"
#include "app/commands/page_events.h"
#include "app/commands/production_state.h"
#include "app/state/app_state.h"

namespace qv {

struct DesktopServices {
    AppState& app;
    ApiState& api;
    ProductionState& production;
    // Reaches the window once it exists; outlives every call.
    std::shared_ptr<PageEventSink> events;
    InfoContext info;
};

// `services` must outlive the dispatcher's calls.
void register_desktop_commands(CommandDispatcher& dispatcher, DesktopServices& services);

}  // namespace qv
