// Icon files read as a window shows them: the directory, PNG entries, bitmap
// entries whose AND mask makes pixels transparent, and the failure texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/state/app_icon.h"
#include "bundle/ico_directory.h"
#include "ico_builder.h"

namespace qv {
namespace {

// Reads icon files through three layers: the directory of images, the decoder that yields RGBA
// pixels, and the resolver that chooses between a configured icon and the built-in one. The byte
// writers put16 and put32 store little-endian values over existing bytes, so a test can take the
// valid one-image icon and falsify a single header field. They do not grow the string, so the
// whole field must already lie inside it. The pixel helper then looks into a decoded image, and
// the last test passes lambdas in place of the file source.
void put16(std::string& s, std::size_t at, unsigned v) {
    s[at] = static_cast<char>(v & 0xff);
    s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, std::size_t at, unsigned v) {
    put16(s, at, v & 0xffff);
    put16(s, at + 2, v >> 16);
}

// A one-image icon file of a 2x2 24-bit bitmap: red, green / blue, white
// (top row first); the AND mask hides the top-left pixel.
std::string bitmap_icon() { return test::bitmap_2x2_icon(); }

// Pixels lie row by row from the top, four bytes each in RGBA order: in a 2-wide image, (1, 1)
// starts at byte (1 * 2 + 1) * 4 = 12. The pointer is valid only while the image lives, and the
// coordinates are not checked.
const std::uint8_t* pixel(const RgbaImage& image, unsigned x, unsigned y) {
    return &image.pixels[(y * image.width + x) * 4];
}

TEST(AppIcon, TheDefaultIconHoldsTenPngSizes) {
    auto entries = read_ico_directory(default_icon_bytes());
    ASSERT_TRUE(entries.ok()) << entries.error();
    ASSERT_EQ(entries->size(), 10u);
    const unsigned sizes[] = {16, 20, 24, 32, 40, 48, 64, 96, 128, 256};
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ((*entries)[i].width, sizes[i]);
        EXPECT_TRUE((*entries)[i].png);
        EXPECT_EQ((*entries)[i].bit_count, 32);
    }
    // No icon is configured and nothing exists in the source, so the built-in icon is used, at its
    // largest size of 256.
    auto icon = resolve_app_icon(AppJson{}, [](std::string_view) { return false; },
                                 [](std::string_view) -> Result<std::string, DesktopError> { return std::string(); });
    ASSERT_TRUE(icon.ok());
    EXPECT_EQ(icon->width, 256u);
    EXPECT_EQ(icon->height, 256u);
    EXPECT_EQ(pixel(*icon, 0, 0)[3], 0);       // a transparent corner
    EXPECT_EQ(pixel(*icon, 128, 240)[3], 255);  // the opaque tile
}

TEST(AppIcon, ABitmapEntryKeepsItsColoursAndItsMask) {
    auto image = decode_app_icon(bitmap_icon(), "app.ico");
    ASSERT_TRUE(image.ok()) << image.error().display_text();
    ASSERT_EQ(image->width, 2u);
    ASSERT_EQ(image->height, 2u);
    EXPECT_EQ(pixel(*image, 0, 0)[3], 0);  // masked
    // Comparing all four bytes also proves that unmasked pixels come out opaque, although the
    // 24-bit source has no alpha. For the masked pixel only the alpha is checked.
    const std::uint8_t green[] = {0, 255, 0, 255}, blue[] = {0, 0, 255, 255}, white[] = {255, 255, 255, 255};
    EXPECT_EQ(std::memcmp(pixel(*image, 1, 0), green, 4), 0);
    EXPECT_EQ(std::memcmp(pixel(*image, 0, 1), blue, 4), 0);
    EXPECT_EQ(std::memcmp(pixel(*image, 1, 1), white, 4), 0);
}

TEST(AppIcon, DamagedOrLyingFilesFailWithTheIconsName) {
    const std::string good = bitmap_icon();
    std::string lies_count = good;
    // The image count is at byte 4. Nine entries would need 6 + 9 * 16 = 150 bytes, more than the
    // file has.
    put16(lies_count, 4, 9);
    std::string lies_size = good;
    // The first entry starts at byte 6, with its data size at byte 14 and its data offset at byte
    // 18.
    put32(lies_size, 14, 1u << 30);
    std::string lies_offset = good;
    // Offset 2 is inside the file but points back into the header, and it is refused like one past
    // the end.
    put32(lies_offset, 18, 2);
    std::string empty_entry = good;
    put32(empty_entry, 14, 0);
    const struct {
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"", "the image format is not recognised"},
        {"not an image", "the image format is not recognised"},
        {good.substr(0, 4), "the icon file is shorter than its header"},
        {good.substr(0, 10), "the icon file is shorter than its table of 1 images"},
        {lies_count, "the icon file is shorter than its table of 9 images"},
        {lies_size, "image 1 of the icon file lies outside the file"},
        {lies_offset, "image 1 of the icon file lies outside the file"},
        {empty_entry, "image 1 of the icon file is empty"},
        {good.substr(0, 40), "image 1 of the icon file lies outside the file"},
        {std::string("\0\0\1\0\0\0", 6), "the icon file holds no images"},
        {std::string(default_icon_bytes().substr(0, 400)), "image 1 of the icon file lies outside the file"},
    };
    for (const auto& c : cases) {
        auto image = decode_app_icon(c.bytes, "icons/app.ico");
        ASSERT_FALSE(image.ok()) << c.reason;
        // Images are counted from 1 in these texts, and the path appears as the caller gave it.
        EXPECT_EQ(image.error().text().rfind(std::string("Failed to read app.icon `icons/app.ico`: ") + c.reason, 0), 0u)
            << image.error().text();
    }
    // A bitmap whose pixels do not fit its entry is refused by the loader.
    std::string cut = good;
    // Size and file length are cut together, 22 bytes of header and entry plus 30 of data, so the
    // directory still agrees with the file. The data ends inside the 40-byte bitmap header, which
    // leaves the refusal to the decoder.
    put32(cut, 14, 30);
    cut.resize(22 + 30);
    auto image = decode_app_icon(cut, "x.ico");
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error().text().rfind("Failed to read app.icon `x.ico`: ", 0), 0u);
}

TEST(AppIcon, AConfiguredIconIsReadFromTheSourceAndAMissingOneFallsBack) {
    AppJson config;
    config.app.icon = "app.ico";
    // Counts calls of the reader across the first two lookups; a total of 1 shows that the
    // fallback never tried to read the missing file.
    int reads = 0;
    auto read = [&](std::string_view path) -> Result<std::string, DesktopError> {
        ++reads;
        EXPECT_EQ(path, "app.ico");
        return bitmap_icon();
    };
    auto own = resolve_app_icon(config, [](std::string_view p) { return p == "app.ico"; }, read);
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(own->width, 2u);
    auto fallback = resolve_app_icon(config, [](std::string_view) { return false; }, read);
    ASSERT_TRUE(fallback.ok());
    EXPECT_EQ(fallback->width, 256u);
    EXPECT_EQ(reads, 1);
    auto failing = resolve_app_icon(config, [](std::string_view) { return true; },
                                    [](std::string_view) -> Result<std::string, DesktopError> {
                                        // The source says the file exists but reading it fails.
                                        // That error reaches the caller as it is, with no fallback
                                        // to the built-in icon.
                                        return fail(DesktopError::bundle("gone"));
                                    });
    ASSERT_FALSE(failing.ok());
    EXPECT_EQ(failing.error().display_text(), "Bundle error: gone");
}

}  // namespace
}  // namespace qv
