// What the main window does when pages start and finish loading: show it
// early for the loading screen (opaque windows), apply its frame and show
// it after the first finished load.
#pragma once

#include <atomic>
#include <functional>
#include <ostream>
#include <string>

#include "bundle/app_json.h"
#include "lang/result.h"

namespace qv {

struct PageLoadState {
    bool show_at_load_start = true;
    bool decorations = true;
    bool shadow = true;
    std::atomic<bool> loading_screen_shown{false};
    std::atomic<bool> shown{false};  // the first finished load wins
};

void init_page_load_state(PageLoadState& state, const WindowConfig& window);

enum class LoadPhase { Started, Finished };

// The window operations the handler needs; each answers a failure's text.
struct PageLoadWindow {
    std::function<Result<void>(bool)> set_decorations;
    std::function<Result<void>(bool)> set_shadow;
    std::function<Result<void>()> show;
};

// Failures are written to `errors` and never stop the handler.
void main_window_page_load_handler(PageLoadState& state, LoadPhase phase, const PageLoadWindow& window,
                                   std::ostream& errors);

}  // namespace qv
