// The icons of a built executable: what an .ico file gives, the numbering of
// images across groups, the group directories and the limits.
#include <gtest/gtest.h>

#include "bundle/icon_resources.h"
#include "ico_builder.h"

namespace qv {
namespace {

using test::IcoBuildEntry;
using test::make_ico;
using test::put_le;

// Expected group directory: the same 6 byte header as an icon file, then 14 bytes an image. An
// icon file's entry has 16, because its last field is a 4 byte offset where a group's entry has a
// 2 byte image number.
std::string group_bytes(const std::vector<std::pair<IcoBuildEntry, std::uint16_t>>& images) {
    std::string out;
    put_le(out, 0, 2);
    put_le(out, 1, 2);
    put_le(out, images.size(), 2);
    for (const auto& [e, id] : images) {
        test::put_entry_fields(out, e);
        put_le(out, id, 2);
    }
    return out;
}

TEST(IconResources, TruncatedOrLyingIconFilesAreRefusedWithTheirTexts) {
    const std::string good = make_ico({{}, {.width = 32, .height = 32, .bytes = "second"}});
    std::string second_reserved = good;
    // The second entry starts at 6 + 16 = 22 and its reserved byte is the fourth, so byte 25
    // changes. Spoiling the second entry shows that checking goes on past the first.
    second_reserved[6 + 16 + 3] = 1;
    std::string empty_image = good;
    // The byte size is at offset 8 of an entry, after four single bytes and two 2 byte fields.
    empty_image.replace(6 + 8, 4, std::string(4, '\0'));
    std::string lies_count = good;
    // Nine entries would need a directory of 6 + 16 * 9 = 150 bytes, but the whole file has 38 + 5
    // + 6 = 49.
    lies_count[4] = 9;
    std::string lies_size = good;
    // The second image starts at 43, so a size of 100 would end at 143, past the 49 bytes there
    // are.
    lies_size[6 + 16 + 8] = 100;
    std::string lies_offset = good;
    // This is the high byte of the little endian offset, so 38 becomes 0x7f000026, far past the
    // end.
    lies_offset[6 + 12 + 3] = 0x7f;
    const struct {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", "Icon file is not a valid ICO"},
        {good.substr(0, 5), "Icon file is not a valid ICO"},
        {"\x89PNG\r\n\x1a\n and the rest of a PNG", "icon file is not a valid ICO icon"},
        {std::string("\0\0\2\0\1\0", 6) + std::string(16, '\0'), "icon file is not a valid ICO icon"},
        {std::string("\1\0\1\0\1\0", 6) + std::string(16, '\0'), "icon file is not a valid ICO icon"},
        {std::string("\0\0\1\0\0\0", 6), "icon file is not a valid ICO icon"},
        {good.substr(0, 6 + 20), "icon directory data is truncated"},
        {lies_count, "icon directory data is truncated"},
        {second_reserved, "Invalid icon image entry"},
        {empty_image, "Invalid icon image entry"},
        {lies_size, "Icon image data is truncated"},
        {lies_offset, "Icon image data is truncated"},
        {good.substr(0, good.size() - 1), "Icon image data is truncated"},
    };
    for (const auto& c : cases) {
        auto images = read_ico_images(c.bytes);
        ASSERT_FALSE(images.ok()) << c.text;
        EXPECT_EQ(images.error().display_text(), std::string("Bundle error: ") + c.text);
    }
    // The file that the spoiled copies came from reads well, so the refusals above come from the
    // changed bytes.
    auto images = read_ico_images(good);
    ASSERT_TRUE(images.ok());
    ASSERT_EQ(images->size(), 2u);
    EXPECT_EQ((*images)[1].width, 32);
    EXPECT_EQ((*images)[1].bytes, "second");
}

TEST(IconResources, ImagesAreNumberedFrom200AcrossGroupsInGroupOrder) {
    // Image c has 0 for width and height, 0 planes and 4 bits: the group directory must repeat
    // such values as they are.
    const IcoBuildEntry a{.width = 16, .height = 16, .bytes = "aa"}, b{.width = 32, .height = 32, .bytes = "bbb"},
        c{.width = 0, .height = 0, .color_count = 16, .planes = 0, .bit_count = 4, .bytes = "256 pixels"},
        d{.width = 48, .height = 48, .bytes = "d"}, e{.width = 24, .height = 24, .bytes = "eeee"};
    auto app = read_ico_images(make_ico({a, b, c}));
    auto assoc = read_ico_images(make_ico({d, e}));
    ASSERT_TRUE(app.ok() && assoc.ok());
    auto records = icon_group_resources({{1, app.value()}, {1003, assoc.value()}});
    ASSERT_TRUE(records.ok());
    // Order counts in this comparison: a group's images come first, then its directory, and the
    // next group goes on from the last image number, here 203 after 202.
    const std::vector<ExeResource> expected = {
        {kResourceIcon, 200, 0, "aa"},
        {kResourceIcon, 201, 0, "bbb"},
        {kResourceIcon, 202, 0, "256 pixels"},
        {kResourceGroupIcon, 1, 0, group_bytes({{a, 200}, {b, 201}, {c, 202}})},
        {kResourceIcon, 203, 0, "d"},
        {kResourceIcon, 204, 0, "eeee"},
        {kResourceGroupIcon, 1003, 0, group_bytes({{d, 203}, {e, 204}})},
    };
    EXPECT_EQ(records.value(), expected);
    // Checks the helper itself: 6 + 14 * 3 = 48 bytes, where icon file entries would give 54.
    EXPECT_EQ(expected[3].bytes.size(), 6u + 14 * 3);
}

TEST(IconResources, ImagesPastNumber65535AreTooMany) {
    // 40000 app icon images and 25336 of an association reach 65535 exactly.
    auto many = read_ico_images(test::make_many_image_ico(40000));
    ASSERT_TRUE(many.ok());
    // The first group takes 200 to 40199, so the second starts at 40200: 25336 images end at
    // 65535, and one more would need 65536, which does not fit 16 bits.
    for (const std::size_t second : {25336u, 25337u}) {
        auto more = read_ico_images(test::make_many_image_ico(second));
        ASSERT_TRUE(more.ok());
        auto records = icon_group_resources({{1, many.value()}, {1000, more.value()}});
        if (second == 25336u) {
            ASSERT_TRUE(records.ok());
            // The last record is the second group's directory, so the last image is the one before
            // it.
            EXPECT_EQ(records->at(records->size() - 2).id, 65535);
        } else {
            ASSERT_FALSE(records.ok());
            EXPECT_EQ(records.error().display_text(), "Bundle error: Too many icon images");
        }
    }
}

TEST(IconResources, AGroupMakesItsIconFileAgain) {
    const std::string file = make_ico({{.bytes = "first image"}, {.width = 0, .height = 0, .bytes = "big"}});
    auto images = read_ico_images(file);
    ASSERT_TRUE(images.ok());
    // Both groups hold the same images, yet they are numbered apart: 200 and 201 for group 1, 202
    // and 203 for group 1001.
    auto records = icon_group_resources({{1, images.value()}, {1001, images.value()}});
    ASSERT_TRUE(records.ok());
    ExeResourceTable table;
    for (auto& r : records.value()) table.put(r);
    for (const std::uint16_t group : {1, 1001}) {
        auto ico = ico_file_from_resources(table, group);
        ASSERT_TRUE(ico.ok() && ico->has_value());
        EXPECT_EQ(**ico, file);
    }
    // A group that is not in the table is a success without a value, not an error.
    auto none = ico_file_from_resources(table, 7);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    // Number 202 is the first image of group 1001, whose directory still gives 11 bytes for it,
    // while the new image has 16. The mismatch has to be an error.
    table.put({kResourceIcon, 202, 0, "a different size"});
    EXPECT_FALSE(ico_file_from_resources(table, 1001).ok());
}

}  // namespace
}  // namespace qv
