// The directory of an ICO file: which images it holds and where their bytes
// are. Each image is a PNG stream or a DIB (a bitmap without its file
// header, twice its height, the colour rows then the AND mask).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"

namespace qv {

struct IcoEntry {
    std::uint32_t width = 0;   // 1 to 256 (a 0 in the file means 256)
    std::uint32_t height = 0;
    std::uint8_t color_count = 0;
    std::uint16_t planes = 0;
    std::uint16_t bit_count = 0;
    std::uint32_t size = 0;    // bytes of the image
    std::uint32_t offset = 0;  // from the start of the file
    bool png = false;          // the image is a PNG stream, else a DIB
};

// True when `bytes` begin as an icon file does (reserved 0, type 1).
bool looks_like_ico(std::string_view bytes);

// The entries in file order; an error text when the header, the entry table
// or an image's byte range does not fit the file.
Result<std::vector<IcoEntry>> read_ico_directory(std::string_view bytes);

// The entry a window shows best: the largest, then the deepest colours.
const IcoEntry& best_ico_entry(const std::vector<IcoEntry>& entries);

}  // namespace qv
