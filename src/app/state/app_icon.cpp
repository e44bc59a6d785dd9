/*
 * Supplies the icon as decoded pixels, from the application's resources or from the bytes linked
 * into the program. resolve_app_icon picks the bytes and decode_app_icon decodes either kind,
 * adding the icon's name to a decoding error.
 */
#include "app/state/app_icon.h"

#include <cstddef>

// The icon file's bytes, built into the program (src/app/CMakeLists.txt).
extern "C" const unsigned char qv_default_icon_data[];
extern "C" const std::size_t qv_default_icon_size;

namespace qv {

std::string_view default_icon_bytes() {
    return {reinterpret_cast<const char*>(qv_default_icon_data), qv_default_icon_size};
}

Result<RgbaImage, DesktopError> decode_app_icon(std::string_view bytes, std::string_view name) {
    auto image = decode_image(bytes);
    if (!image) return fail(DesktopError::config("Failed to read app.icon `" + std::string(name) + "`: " + image.error()));
    return std::move(image.value());
}

Result<RgbaImage, DesktopError> resolve_app_icon(
    const AppJson& config, const std::function<bool(std::string_view)>& resource_exists,
    const std::function<Result<std::string, DesktopError>(std::string_view)>& resource_read) {
    const auto& icon = config.app.icon;
    // Only an unset or absent icon falls back to the default; one that exists but cannot be read
    // or decoded is an error.
    if (icon && resource_exists(*icon)) {
        auto bytes = resource_read(*icon);
        if (!bytes) return fail(std::move(bytes).error());
        return decode_app_icon(bytes.value(), *icon);
    }
    return decode_app_icon(default_icon_bytes(), "default icon");
}

}  // namespace qv
