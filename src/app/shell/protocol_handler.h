// The `qv` scheme's requests: where a request may come from, the path it
// asks for, and the answer from the application's resources or the built-in
// pages. A complete answer for every request; the window binds it to the
// webview.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bundle/app_source.h"
#include "bundle/desktop_error.h"
#include "bundle/resource_response.h"

namespace qv {

// What a request reads of the running application, under its lock.
struct ProtocolView {
    const AppSource& source;
    std::string_view mode;   // app.mode
    std::string_view entry;  // app.entry
    const std::optional<std::string>& error_page;  // the stored start-up error page
};

inline constexpr std::string_view kOverlayPagePath = "__qv_screen_overlay.html";

ResourceResponse app_protocol_respond(std::string_view uri, const ProtocolView& view);

// The answer when the application's state cannot be locked.
ResourceResponse protocol_state_unavailable(const DesktopError& error);

// The page of the screen-selection overlay windows.
std::string screen_overlay_page_html();

}  // namespace qv
