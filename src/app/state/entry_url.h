// The address the main window opens first, by the application's run mode.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bundle/app_json.h"

namespace qv {

// Pages of the application: "qv://app/" and the resource path.
inline constexpr std::string_view kAppPagesBase = "qv://app/";
inline constexpr std::string_view kErrorPagePath = "__qv_error__/error.html";

std::string error_page_url();

// `service_address`: the address of the application's local service, when
// it has one; `resource_exists` tells whether the resource source holds a
// path.
Result<std::string, DesktopError> entry_url_for_mode(const AppJson& config,
                                                     const std::optional<std::string>& service_address,
                                                     const std::function<bool(std::string_view)>& resource_exists);

}  // namespace qv
