// The running application's window and what serves it: the toolkit, the
// main-thread executor, the command worker and dispatcher, the states every
// command reads, the `qv` scheme on the runtime record, hot reload in
// development mode, and the clean-up when the window's loop ends.
#pragma once

#include <string>

#include "app/start/start_state.h"
#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

// Runs the event loop until the application ends, then cleans up and ends
// the process with the loop's status. Returns only the failures that come
// before the loop runs (the toolkit, the window).
Result<void, DesktopError> run_app_window(StartState start, const std::string& entry_url);

}  // namespace qv
