/*
 * Turns load events into window calls: the state is filled once from the window's configuration,
 * and its two flags then let the early show and the final framing each run a single time.
 */
#include "app/shell/page_load.h"

namespace qv {

void init_page_load_state(PageLoadState& state, const WindowConfig& window) {
    state.show_at_load_start = !window.transparent;
    state.decorations = !window.hide_titlebar;
    state.shadow = !window.transparent && !window.hide_titlebar;
    state.loading_screen_shown = false;
    state.shown = false;
}

void main_window_page_load_handler(PageLoadState& state, LoadPhase phase, const PageLoadWindow& window,
                                   std::ostream& errors) {
    if (phase == LoadPhase::Started) {
        // The order of the tests matters: for a transparent window the exchange is not reached, so
        // the flag stays false and nothing shows before the finished load.
        if (!state.show_at_load_start || state.loading_screen_shown.exchange(true)) return;
        if (auto shown = window.show(); !shown)
            errors << "Failed to show the main window loading screen: " << shown.error() << '\n';
        return;
    }
    // Set before the steps run, so a step that fails is not tried again at the next load.
    if (state.shown.exchange(true)) return;
    if (auto r = window.set_decorations(state.decorations); !r)
        errors << "Failed to apply main window border configuration: " << r.error() << '\n';
    if (auto r = window.set_shadow(state.shadow); !r)
        errors << "Failed to apply main window shadow configuration: " << r.error() << '\n';
    if (auto r = window.show(); !r) errors << "Failed to show the main window: " << r.error() << '\n';
}

}  // namespace qv
