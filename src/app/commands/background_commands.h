// The production commands whose work goes on after they answer: streamed
// HTTP requests and managed native processes. Their events reach the page
// through `sink`; the returned handle ends that work when the application
// ends.
#pragma once

#include <memory>

#include "app/commands/dispatcher.h"
#include "app/commands/page_events.h"
#include "app/commands/production_state.h"

namespace qv {

class BackgroundCommands {
public:
    virtual ~BackgroundCommands() = default;
    // Run once when the window loop has ended (or before a restart): every
    // registered stream is cancelled without an event, every managed process
    // that still runs is stopped with its descendants, the stream tasks get
    // a bounded time to let go, and no later event reaches the sink.
    virtual void exit_cleanup() = 0;
};

// Puts the handlers of http_stream_start, http_stream_cancel,
// process_start, process_status, process_stop and process_stop_task in
// place. `state` and `sink` must stay until exit_cleanup has returned.
std::shared_ptr<BackgroundCommands> register_background_commands(CommandDispatcher& dispatcher,
                                                                 ProductionState& state, PageEventSink& sink,
                                                                 AppDataName app_data_name);

}  // namespace qv
