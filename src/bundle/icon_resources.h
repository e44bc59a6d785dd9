// The icons of a built executable: each .ico file's images as icon
// resources, numbered from 200 with one counter across all files, and per
// file a group directory that lists them by those numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/desktop_error.h"
#include "bundle/exe_resources.h"
#include "lang/result.h"

namespace qv {

inline constexpr std::uint16_t kAppIconGroupId = 1;
inline constexpr std::uint32_t kFirstIconImageId = 200;
// Image numbers stop at 65535.
inline constexpr std::uint32_t kMaxIconImages = 65536 - kFirstIconImageId;

// One image of an icon file: its directory fields as the file holds them
// (a width or height of 0 means 256) and its bytes.
struct IcoImage {
    std::uint8_t width = 0;
    std::uint8_t height = 0;
    std::uint8_t color_count = 0;
    std::uint8_t reserved = 0;
    std::uint16_t planes = 0;
    std::uint16_t bit_count = 0;
    std::string bytes;
};

// The images of an .ico file in directory order; a Bundle error when the
// file is not one or lies about its images.
Result<std::vector<IcoImage>, DesktopError> read_ico_images(std::string_view file);

struct IconGroup {
    std::uint16_t id = 0;
    std::vector<IcoImage> images;
};

// The records to write, in order: per group its images, then the group.
Result<std::vector<ExeResource>, DesktopError> icon_group_resources(const std::vector<IconGroup>& groups);

// Writes the records into the executable's resources with the update
// texts of icons.
Result<void, DesktopError> write_icon_resources(const std::filesystem::path& exe, std::vector<ExeResource> records);

// An .ico file made again from the group `group_id` of the table and the
// images it names; none when the table has no such group. A Bundle error
// when the group names images the table does not have.
Result<std::optional<std::string>, DesktopError> ico_file_from_resources(const ExeResourceTable& table,
                                                                          std::uint16_t group_id);

}  // namespace qv
