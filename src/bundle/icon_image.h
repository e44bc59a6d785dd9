// Image bytes to 8-bit RGBA pixels, the form windows and trays take: PNG,
// JPEG, GIF and BMP by their content, and ICO files by the entry chosen from
// their directory (PNG entries and bitmap entries with their AND mask).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/ico_directory.h"
#include "lang/result.h"

namespace qv {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4, rows top down
};

// The most pixels an image may have, so that a small file cannot make a
// huge allocation.
inline constexpr std::uint64_t kMaxImagePixels = 64ull << 20;

// The decoder's error text on failure.
Result<RgbaImage> decode_image(std::string_view bytes);
// One image of an ICO file read with read_ico_directory.
Result<RgbaImage> decode_ico_entry(std::string_view file, const IcoEntry& entry);

}  // namespace qv
