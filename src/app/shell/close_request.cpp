/*
 * Decides what a close request of the main window does. The mode is read first: hiding modes
 * prevent the close, and only Exit goes on to the one-shot allowance and the interception flag.
 * Each helper takes the state lock for its own read, so no lock is held while the window's
 * callbacks run.
 */
#include "app/shell/close_request.h"

#include <utility>

namespace qv {

namespace {

// A state that cannot be locked counts as Exit, so the window can still be closed.
CloseMode read_close_mode(ApiState& api) {
    auto guard = lock_api_state(api);
    return guard ? (*guard)->close_mode : CloseMode::Exit;
}

// The one-shot allowance of window_close_now, taken by this request.
bool take_close_allowance(ApiState& api) {
    auto guard = lock_api_state(api);
    return guard && std::exchange((*guard)->close_now, false);
}

bool close_is_intercepted(ApiState& api) {
    auto guard = lock_api_state(api);
    return guard && (*guard)->close_intercept;
}

}  // namespace

CloseDecision window_close_requested_handler(ApiState& api, const CloseRequestWindow& window) {
    switch (read_close_mode(api)) {
        case CloseMode::Hide:
            window.hide();
            return CloseDecision::Prevent;
        case CloseMode::Tray:
            if (window.enable_default_tray) window.enable_default_tray();
            window.hide();
            return CloseDecision::Prevent;
        case CloseMode::Exit: break;
    }
    // The allowance is tested first and so is used up even when interception is off.
    if (!take_close_allowance(api) && close_is_intercepted(api)) {
        window.send_page_event(kCloseRequestedEvent, "{}");
        return CloseDecision::Prevent;
    }
    if (window.release_worker) window.release_worker();
    return CloseDecision::Allow;
}

}  // namespace qv
