/*
 * Parses the header and entry table of an icon file and picks the entry to show.
 * scan_ico_directory does all the parsing and returns its first fault as data, with the entry
 * concerned; read_ico_directory runs it with the window icon's checks and words that fault for
 * people. Entries carry offsets and sizes, not image bytes, so a caller has to keep the file's
 * bytes to cut the images out.
 */
#include "bundle/ico_directory.h"

#include <algorithm>

namespace qv {

namespace {

// Low byte first: 2C 01 gives 300. The casts stop a byte of 0x80 or more from spreading its sign
// where char is signed. Nothing is bounds-checked, so callers must make sure that at + 1 is inside
// `b`.
std::uint16_t u16_at(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t u32_at(std::string_view b, std::size_t at) {
    // The upper half is widened before the shift; as a promoted int, a half of 0x8000 or more
    // would run into the sign bit.
    return static_cast<std::uint32_t>(u16_at(b, at)) | static_cast<std::uint32_t>(u16_at(b, at + 2)) << 16;
}

constexpr std::size_t kHeaderBytes = 6;
constexpr std::size_t kEntryBytes = 16;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

Unexpected<IcoDirectoryFault> fault(IcoFault kind, std::size_t count = 0, std::size_t image = 0, IcoEntry entry = {}) {
    return fail(IcoDirectoryFault{kind, count, image, entry});
}

}  // namespace

bool looks_like_ico(std::string_view bytes) {
    return bytes.size() >= 4 && u16_at(bytes, 0) == 0 && u16_at(bytes, 2) == 1;
}

Result<std::vector<IcoEntry>, IcoDirectoryFault> scan_ico_directory(std::string_view bytes, IcoChecks checks) {
    if (bytes.size() < kHeaderBytes) return fault(IcoFault::ShortHeader);
    if (!looks_like_ico(bytes)) return fault(IcoFault::NotIcon);
    const std::size_t count = u16_at(bytes, 4);
    if (count == 0) return fault(IcoFault::NoImages);
    // Three images give 6 + 3 * 16 = 54. Once this length is confirmed, the reads in the loop need
    // no further checks.
    const std::size_t table_end = kHeaderBytes + count * kEntryBytes;
    if (bytes.size() < table_end) return fault(IcoFault::ShortTable, count);
    std::vector<IcoEntry> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = kHeaderBytes + i * kEntryBytes;
        IcoEntry e;
        e.width = static_cast<unsigned char>(bytes[at]) == 0 ? 256 : static_cast<unsigned char>(bytes[at]);
        e.height = static_cast<unsigned char>(bytes[at + 1]) == 0 ? 256 : static_cast<unsigned char>(bytes[at + 1]);
        e.color_count = static_cast<std::uint8_t>(bytes[at + 2]);
        e.reserved = static_cast<std::uint8_t>(bytes[at + 3]);
        e.planes = u16_at(bytes, at + 4);
        e.bit_count = u16_at(bytes, at + 6);
        e.size = u32_at(bytes, at + 8);
        e.offset = u32_at(bytes, at + 12);
        if (checks.entry_reserved_zero && e.reserved != 0) return fault(IcoFault::EntryReserved, count, i, e);
        if (e.size == 0) return fault(IcoFault::EmptyImage, count, i, e);
        // The offset is tested first so that the subtraction cannot wrap. In a file of 100 bytes,
        // an image of 20 at offset 90 fails because only 10 bytes remain.
        if ((checks.images_after_table && e.offset < table_end) || e.offset > bytes.size() ||
            e.size > bytes.size() - e.offset)
            return fault(IcoFault::ImageOutside, count, i, e);
        // substr shortens the view near the end of the file, and a short view compares unequal. It
        // would throw for an offset past the end, which the check above has ruled out.
        e.png = bytes.substr(e.offset, kPngSignature.size()) == kPngSignature;
        entries.push_back(e);
    }
    return entries;
}

Result<std::vector<IcoEntry>> read_ico_directory(std::string_view bytes) {
    // The reserved-byte check stays off, so a window icon with that byte set is still accepted.
    auto entries = scan_ico_directory(bytes, IcoChecks{.images_after_table = true});
    if (entries) return std::move(entries).value();
    const IcoDirectoryFault& f = entries.error();
    const std::string image = "image " + std::to_string(f.image + 1) + " of the icon file";
    switch (f.fault) {
        case IcoFault::ShortHeader: return fail("the icon file is shorter than its header");
        case IcoFault::NotIcon: return fail("the file is not an icon (ICO) file");
        case IcoFault::NoImages: return fail("the icon file holds no images");
        case IcoFault::ShortTable:
            return fail("the icon file is shorter than its table of " + std::to_string(f.count) + " images");
        case IcoFault::EntryReserved: return fail(image + " has a reserved byte that is not 0");
        case IcoFault::EmptyImage: return fail(image + " is empty");
        case IcoFault::ImageOutside:
            return fail(image + " lies outside the file (" + std::to_string(f.entry.size) + " bytes at offset " +
                        std::to_string(f.entry.offset) + " of " + std::to_string(bytes.size()) + ")");
    }
    return fail("the icon file cannot be read");
}

// `entries` must not be empty, which a successful scan ensures, and must outlive the returned
// reference. A 48x48 entry at 8 bits beats a 32x32 one at 32 bits, as depth only settles equal
// areas. On a full tie the earlier entry wins.
const IcoEntry& best_ico_entry(const std::vector<IcoEntry>& entries) {
    return *std::max_element(entries.begin(), entries.end(), [](const IcoEntry& a, const IcoEntry& b) {
        const auto area = [](const IcoEntry& e) { return std::uint64_t{e.width} * e.height; };
        if (area(a) != area(b)) return area(a) < area(b);
        return a.bit_count < b.bit_count;
    });
}

}  // namespace qv
