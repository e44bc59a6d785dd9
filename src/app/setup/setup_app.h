// The built-in application a folder without a project opens: one page that
// creates a project there.
#pragma once

#include <string_view>

#include "bundle/app_json.h"
#include "bundle/app_source.h"

namespace qv {

inline constexpr std::string_view kSetupPagePath = "__qv_starter__/index.html";

std::string_view setup_page_html();
AppJson setup_app_json();
// A built-in source holding the setup page alone.
AppSource setup_app_source();

}  // namespace qv
