// The directory of an ICO file: which images it holds and where their bytes
// are. Each image is a PNG stream or a DIB (a bitmap without its file
// header, twice its height, the colour rows then the AND mask). The window
// icon and the standalone build read the same directory; each judges it
// with its own checks and reports in its own words.
#pragma once

#include <cstddef>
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
    std::uint8_t reserved = 0;
    std::uint16_t planes = 0;
    std::uint16_t bit_count = 0;
    std::uint32_t size = 0;    // bytes of the image
    std::uint32_t offset = 0;  // from the start of the file
    bool png = false;          // the image is a PNG stream, else a DIB
};

// What is wrong with a directory, in the order the checks run.
enum class IcoFault {
    ShortHeader,     // fewer than 6 bytes
    NotIcon,         // reserved not 0 or type not 1
    NoImages,        // an image count of 0
    ShortTable,      // the entry table passes the end of the file
    EntryReserved,   // an entry's reserved byte is not 0 (only when asked)
    EmptyImage,      // an entry of 0 bytes
    ImageOutside,    // an image passes the end of the file (or, when asked, starts inside the table)
};

struct IcoDirectoryFault {
    IcoFault fault;
    std::size_t count = 0;  // the image count of the header
    std::size_t image = 0;  // the entry's place, from 0
    IcoEntry entry;         // the entry judged
};

struct IcoChecks {
    bool entry_reserved_zero = false;  // refuse entries whose reserved byte is set
    bool images_after_table = false;   // refuse images that start inside the directory
};

// True when `bytes` begin as an icon file does (reserved 0, type 1).
bool looks_like_ico(std::string_view bytes);

// The entries in file order, or the first fault found.
Result<std::vector<IcoEntry>, IcoDirectoryFault> scan_ico_directory(std::string_view bytes, IcoChecks checks);

// The window icon's reading: the entries, or an error text naming the fault.
Result<std::vector<IcoEntry>> read_ico_directory(std::string_view bytes);

// The entry a window shows best: the largest, then the deepest colours.
const IcoEntry& best_ico_entry(const std::vector<IcoEntry>& entries);

}  // namespace qv
