// The URL the main window opens first.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bundle/app_json.h"
#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

std::string error_page_url();

// The entry by run mode: the service address or app.entry in server mode,
// a resource under "qv://app/" in static mode, app.entry in remote mode.
Result<std::string, DesktopError> entry_url_for_mode(const AppJson& config,
                                                     const std::optional<std::string>& service_address,
                                                     const std::function<bool(std::string_view)>& resource_exists);

}  // namespace qv
