// The scripts every page of the main window runs before its own: the
// loading spinner, the `window.qv` bridge and the two key handlers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bundle/app_json.h"

namespace qv {

std::string_view spinner_script();
std::string_view bridge_script();
// The part of the bridge that sends calls, for the pages of other windows:
// defines `send(cmd, args)` in the function body it is put in.
std::string_view bridge_calls_script();
std::string_view refresh_keys_script();
std::string_view devtools_keys_script();

// In the order they are installed: the spinner (unless the window is
// transparent), then one script of the bridge followed by the refresh keys
// (development only) and the devtools keys (when devtools are on).
std::vector<std::string> main_window_startup_scripts(const AppJson& config, bool development);

// The DOM events on which the page's bridge and the native relay of the
// isolated world talk (JSON text as the detail).
inline constexpr std::string_view kBridgeInvokeEvent = "qv:invoke";
inline constexpr std::string_view kBridgeReplyEvent = "qv:reply";

}  // namespace qv
