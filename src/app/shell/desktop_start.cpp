/*
 * Turns a start target into a runtime state, prints its summary and hands it to the window's run.
 */
#include "app/shell/desktop_start.h"

#include <iostream>

#include "app/shell/desktop_app.h"
#include "app/start/start_state.h"
#include "app/start/start_summary.h"
#include "app/state/start_url.h"
#include "platform/dev_console.h"

namespace qv {

Result<void, DesktopError> run_desktop_app(const std::optional<std::string>& target, std::vector<std::string> args) {
    StartState start = choose_start_state(target);
    // The start-up error page runs without the application's arguments.
    if (!start.runtime.error_message) start.runtime.app_args = std::move(args);
    set_dev_console(start.runtime.config.dev.console);
    for (const std::string& line : start_summary_lines(start.runtime)) std::cout << line << '\n';
    // Flushed now because the event loop may run for a long time before the next flush.
    std::cout.flush();
    // Worked out before start is moved from, as the address depends on its runtime.
    auto entry = app_start_url(start.runtime);
    if (!entry) return fail(std::move(entry.error()));
    return run_app_window(std::move(start), *entry);
}

}  // namespace qv
