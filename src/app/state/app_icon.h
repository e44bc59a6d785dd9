// The icon of the main window and the tray: the application's own `.ico`, or
// the engine's default icon.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bundle/app_json.h"
#include "bundle/icon_image.h"

namespace qv {

// The engine's built-in icon file (ten PNG images, 16 to 256 pixels).
std::string_view default_icon_bytes();

// `name` only names the icon in the error text.
Result<RgbaImage, DesktopError> decode_app_icon(std::string_view bytes, std::string_view name);

// app.icon when the source holds it, else the default icon; a read failure
// is returned as it came.
Result<RgbaImage, DesktopError> resolve_app_icon(
    const AppJson& config, const std::function<bool(std::string_view)>& resource_exists,
    const std::function<Result<std::string, DesktopError>(std::string_view)>& resource_read);

}  // namespace qv
