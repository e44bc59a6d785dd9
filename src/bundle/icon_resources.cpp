/*
 * Converts icons between the .ico file form and the resource form kept in an executable. On the
 * way in, read_ico_images splits a file into images, icon_group_resources numbers them and builds
 * a directory per group, and write_icon_resources stores the records. On the way back,
 * ico_file_from_resources rebuilds a file from a resource table. Both directory forms share the
 * 6-byte header and the first 12 bytes of an entry; then a file entry has a 4-byte offset where a
 * group entry has a 2-byte image number.
 */
#include "bundle/icon_resources.h"

#include "bundle/ico_directory.h"
#include "lang/little_endian.h"

namespace qv {

namespace {

constexpr std::size_t kGroupHeaderBytes = 6;
constexpr std::size_t kGroupEntryBytes = 14;
constexpr std::size_t kIcoEntryBytes = 16;

std::string_view ico_fault_text(IcoFault fault) {
    switch (fault) {
        case IcoFault::ShortHeader: return "Icon file is not a valid ICO";
        case IcoFault::NotIcon:
        case IcoFault::NoImages: return "icon file is not a valid ICO icon";
        case IcoFault::ShortTable: return "icon directory data is truncated";
        case IcoFault::EntryReserved:
        case IcoFault::EmptyImage: return "Invalid icon image entry";
        case IcoFault::ImageOutside: return "Icon image data is truncated";
    }
    return "icon file is not a valid ICO icon";
}

// The count is written in two bytes, so it must not exceed 65535. One caller checks this, the
// other has read its count from two bytes.
void append_header(std::string& out, std::size_t count) {
    append_little_endian(out, 0, 2);
    append_little_endian(out, 1, 2);
    append_little_endian(out, count, 2);
}

// Writes the 12 bytes that both entry forms share; the caller adds the tail. The size comes from
// the bytes held, so it agrees with the image record, which ico_file_from_resources insists on.
void append_fields(std::string& out, const IcoImage& image) {
    out += static_cast<char>(image.width);
    out += static_cast<char>(image.height);
    out += static_cast<char>(image.color_count);
    out += static_cast<char>(image.reserved);
    append_little_endian(out, image.planes, 2);
    append_little_endian(out, image.bit_count, 2);
    append_little_endian(out, image.bytes.size(), 4);
}

}  // namespace

Result<std::vector<IcoImage>, DesktopError> read_ico_images(std::string_view file) {
    // Only the reserved-byte check is turned on. An image that starts inside the table is accepted
    // as long as it ends within the file.
    auto entries = scan_ico_directory(file, IcoChecks{.entry_reserved_zero = true});
    if (!entries) return fail(DesktopError::bundle(std::string(ico_fault_text(entries.error().fault))));
    std::vector<IcoImage> images;
    images.reserve(entries->size());
    for (const IcoEntry& e : entries.value()) {
        IcoImage image;
        image.width = static_cast<std::uint8_t>(e.width);  // 256 is stored as 0
        image.height = static_cast<std::uint8_t>(e.height);
        image.color_count = e.color_count;
        image.reserved = e.reserved;
        image.planes = e.planes;
        image.bit_count = e.bit_count;
        // The bytes are copied, so the images do not depend on `file` afterwards.
        image.bytes = std::string(file.substr(e.offset, e.size));
        images.push_back(std::move(image));
    }
    return images;
}

Result<std::vector<ExeResource>, DesktopError> icon_group_resources(const std::vector<IconGroup>& groups) {
    std::vector<ExeResource> records;
    // One counter runs through all the groups; restarting it per group would give two images the
    // same number.
    std::uint32_t counter = 0;
    for (const IconGroup& group : groups) {
        std::string directory;
        if (group.images.size() > 0xffff) return fail(DesktopError::bundle("Icon image count exceeds u16"));
        append_header(directory, group.images.size());
        for (const IcoImage& image : group.images) {
            // Tested before the number is formed: the last counter let through is 65335, giving
            // 200 + 65335 = 65535, the largest that fits 16 bits.
            if (counter >= kMaxIconImages) return fail(DesktopError::bundle("Too many icon images"));
            const auto id = static_cast<std::uint16_t>(kFirstIconImageId + counter++);
            append_fields(directory, image);
            append_little_endian(directory, id, 2);
            records.push_back({kResourceIcon, id, kLanguageNeutral, image.bytes});
        }
        // The directory is complete only after the inner loop, so the group record follows the
        // images it lists.
        records.push_back({kResourceGroupIcon, group.id, kLanguageNeutral, std::move(directory)});
    }
    return records;
}

Result<void, DesktopError> write_icon_resources(const std::filesystem::path& exe, std::vector<ExeResource> records) {
    auto update = ExeResourceUpdate::begin(exe, "failed to start updating exe icon resources");
    if (!update) return fail(std::move(update).error());
    for (ExeResource& record : records) {
        // The type is read before the record is moved away, as it also picks the error text.
        const bool image = record.type == kResourceIcon;
        auto put = update->put(std::move(record), image ? "failed to write exe image resources"
                                                        : "failed to write exe icon group resources");
        if (!put) return put;
    }
    return update->end("Failed to save EXE icon resources");
}

Result<std::optional<std::string>, DesktopError> ico_file_from_resources(const ExeResourceTable& table,
                                                                          std::uint16_t group_id) {
    const ExeResource* group = table.find_any_language(kResourceGroupIcon, group_id);
    // A missing group is an ordinary empty result; only a group that exists but does not hold
    // together is an error.
    if (!group) return std::optional<std::string>();
    const std::string_view g = group->bytes;
    const auto damaged = [&] {
        return fail(DesktopError::bundle("The icon group " + std::to_string(group_id) + " of the executable is damaged"));
    };
    // The length is tested first, so the reads that follow stay inside the header.
    if (g.size() < kGroupHeaderBytes || read_little_endian(g, 2) != 0 || read_little_endian(g.substr(2), 2) != 1)
        return damaged();
    const std::size_t count = read_little_endian(g.substr(4), 2);
    // The size must match exactly: two images need 6 + 2 * 14 = 34 bytes.
    if (g.size() != kGroupHeaderBytes + count * kGroupEntryBytes) return damaged();
    std::string directory, images;
    append_header(directory, count);
    // Image data starts after the larger table of the file form. For two images of 1000 and 500
    // bytes, the table ends at 6 + 2 * 16 = 38, so the offsets are 38 and 1038 and the file ends
    // at 1538.
    std::size_t offset = kGroupHeaderBytes + count * kIcoEntryBytes;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view e = g.substr(kGroupHeaderBytes + i * kGroupEntryBytes, kGroupEntryBytes);
        const auto id = static_cast<std::uint16_t>(read_little_endian(e.substr(12), 2));
        const ExeResource* image = table.find_any_language(kResourceIcon, id);
        // The entry's stated size is copied into the new file, so it has to equal the size of the
        // image stored.
        if (!image || image->bytes.size() != read_little_endian(e.substr(8), 4)) return damaged();
        directory += e.substr(0, 12);
        append_little_endian(directory, offset, 4);
        images += image->bytes;
        offset += image->bytes.size();
    }
    // Offsets only grow, so if the final end fits in 32 bits, each offset written above did too.
    if (offset > 0xffffffffu) return damaged();
    return std::optional<std::string>(directory + images);
}

}  // namespace qv
