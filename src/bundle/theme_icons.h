// The icons of a built executable as the freedesktop icon theme holds them:
// one PNG file per square size under hicolor, for file types and desktop
// entries to show the icons the build put into the executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/desktop_error.h"
#include "bundle/exe_resources.h"
#include "lang/result.h"

namespace qv {

struct ThemeIcon {
    std::uint32_t size = 0;  // pixels of a side
    std::string png;
};

// The square images of the icon group, one per size (the one with the most
// colours), as PNG files; empty when the table has no such group.
Result<std::vector<ThemeIcon>, DesktopError> theme_icons_of_group(const ExeResourceTable& table, std::uint16_t group);

// Writes each icon to {data_home}/icons/hicolor/{size}x{size}/{context}/{name}.png
// (context: "apps" or "mimetypes"), replacing what is there.
Result<void, DesktopError> write_theme_icons(const std::filesystem::path& data_home, std::string_view context,
                                             std::string_view name, const std::vector<ThemeIcon>& icons);

}  // namespace qv
