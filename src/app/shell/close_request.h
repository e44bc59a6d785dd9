// The main window's close policy: close, hide, hide to the tray, or turn the
// request into a page event, as ApiState says.
#pragma once

#include <functional>
#include <string_view>

#include "app/commands/api_state.h"

namespace qv {

enum class CloseDecision { Allow, Prevent };

struct CloseRequestWindow {
    std::function<void()> hide;
    std::function<void()> enable_default_tray;  // its failure is the callee's to ignore
    std::function<void(std::string_view event, std::string_view payload_json)> send_page_event;
    std::function<void()> release_worker;  // run when the close goes through; may be empty
};

// Runs on the main thread for each close request of the main window.
CloseDecision window_close_requested_handler(ApiState& api, const CloseRequestWindow& window);

inline constexpr std::string_view kCloseRequestedEvent = "qv://window/close_requested";

}  // namespace qv
