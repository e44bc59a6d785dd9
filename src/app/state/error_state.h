// The start-up error state: the application replaced by a built-in page
// that shows why it could not start.
#pragma once

#include <filesystem>
#include <string_view>

#include "app/state/app_state.h"
#include "app/state/entry_url.h"
#include "bundle/app_json.h"

namespace qv {

inline constexpr std::string_view kErrorPageHeading = "QV App failed to start";

// The state shows the page with `message` in place of its entry.
void install_error_page(AppRuntime& runtime, std::string_view message);

// The configuration of the error page: the default `app` section titled
// "QV App Error" with the page as entry and no main script, hot reload and
// the console on, an 800 x 500 resizable plain window.
AppJson error_page_app_json();

// The error state of the project folder `folder`.
AppRuntime project_error_state(const std::filesystem::path& folder, std::string_view message);
// The same keeping `previous`'s dev and window sections.
AppRuntime project_error_state_keeping(const std::filesystem::path& folder, std::string_view message,
                                       const AppJson& previous);

}  // namespace qv
