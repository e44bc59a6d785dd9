// The icons of a built executable as files of the icon theme: one PNG per
// square size, from PNG and bitmap images alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/state/app_icon.h"
#include "bundle/icon_resources.h"
#include "bundle/theme_icons.h"
#include "entry_child_process.h"
#include "ico_builder.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Builds an in-memory resource table from pairs of group id and icon file bytes. The results are
// unwrapped without a check, so the bytes passed in must be valid icons.
ExeResourceTable table_of(const std::vector<std::pair<std::uint16_t, std::string>>& groups) {
    std::vector<IconGroup> read;
    for (const auto& [id, file] : groups) read.push_back({id, read_ico_images(file).value()});
    ExeResourceTable table;
    // Kept in a variable so that the records outlive the loop that moves them into the table.
    auto records = icon_group_resources(read);
    for (ExeResource& r : records.value()) table.put(std::move(r));
    return table;
}

TEST(ThemeIcons, EverySquareSizeBecomesOnePngFile) {
    const ExeResourceTable table = table_of({{1, std::string(default_icon_bytes())}, {1001, test::bitmap_2x2_icon()}});
    auto app = theme_icons_of_group(table, 1);
    ASSERT_TRUE(app.ok()) << app.error().text();
    // Ten sizes, with the smallest first and the largest last.
    ASSERT_EQ(app->size(), 10u);
    EXPECT_EQ(app->front().size, 16u);
    EXPECT_EQ(app->back().size, 256u);
    for (const ThemeIcon& icon : app.value()) {
        // Decoding proves the bytes are a real image; its dimensions must agree with the size
        // recorded beside it, which is checked below.
        auto image = decode_image(icon.png);
        ASSERT_TRUE(image.ok());
        // A PNG file starts with the byte 89 followed by these three letters.
        EXPECT_EQ(icon.png.substr(1, 3), "PNG");
        EXPECT_EQ(image->width, icon.size);
        EXPECT_EQ(image->height, icon.size);
    }
    auto doc = theme_icons_of_group(table, 1001);
    ASSERT_TRUE(doc.ok()) << doc.error().text();
    ASSERT_EQ(doc->size(), 1u);
    auto pixels = decode_image(doc->front().png);
    ASSERT_TRUE(pixels.ok());
    // Four bytes per pixel, with alpha last: index 3 is the alpha of the first pixel and 4 + 1 the
    // green of the second.
    EXPECT_EQ(pixels->pixels[3], 0);  // the masked pixel stays transparent
    EXPECT_EQ(pixels->pixels[4 + 1], 255);  // green
    // An unknown group is an empty list, not an error.
    EXPECT_TRUE(theme_icons_of_group(table, 5).value().empty());

    const fs::path home = test::make_temp_dir();
    ASSERT_TRUE(write_theme_icons(home, "mimetypes", "application-x-qvapp-notes-nb", doc.value()).ok());
    // Writing the same icon again must succeed and replace the file. The count of one directory
    // entry below shows that no second or temporary file stays behind.
    ASSERT_TRUE(write_theme_icons(home, "mimetypes", "application-x-qvapp-notes-nb", doc.value()).ok());
    // The folder name 2x2 comes from the pixel size of the icon.
    const fs::path file = home / "icons/hicolor/2x2/mimetypes/application-x-qvapp-notes-nb.png";
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str(), doc->front().png);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
    fs::remove_all(home);
}

}  // namespace
}  // namespace qv
