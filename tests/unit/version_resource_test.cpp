// The version information tree of a built executable, walked block by block
// as a reader of such trees walks it.
#include <gtest/gtest.h>

#include "bundle/version_resource.h"
#include "libs/ffi/ffi_utf16.h"

namespace qv {
namespace {

// Folds bytes in from the highest address down, so the lowest one ends up in the low bits: 34 12
// gives 0x1234. The cast to unsigned char keeps a byte above 0x7F from spreading its sign over the
// result. Nothing is bounds checked, so `at + width` must lie within `b`.
std::uint32_t le(std::string_view b, std::size_t at, int width) {
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// `value_length` keeps the unit of the stored field: UTF-16 units when `type` is 1, bytes
// otherwise. `value` is the undecoded bytes in both cases, so its size can be twice
// `value_length`.
struct Block {
    std::string key;
    std::uint16_t value_length = 0, type = 0;
    std::string value;  // raw bytes
    std::vector<Block> children;
};

// Reads the block at `at`, checking that every part starts on a 4-byte
// boundary and that the length covers exactly the block and its children.
Block walk(std::string_view b, std::size_t at) {
    EXPECT_EQ(at % 4, 0u);
    Block block;
    const std::size_t length = le(b, at, 2), end = at + length;
    EXPECT_LE(end, b.size());
    block.value_length = static_cast<std::uint16_t>(le(b, at + 2, 2));
    block.type = static_cast<std::uint16_t>(le(b, at + 4, 2));
    // The three 16-bit fields, length, value length and type, take six bytes; the key follows
    // directly.
    std::size_t p = at + 6;
    std::u16string key;
    for (; le(b, p, 2) != 0; p += 2) key += static_cast<char16_t>(le(b, p, 2));
    block.key = *utf16_to_utf8(key);
    // Steps over the two-byte terminator, then rounds up to a multiple of 4. For the root, 15
    // units of key end at 36, the terminator at 38, and the value starts at 40.
    p = (p + 2 + 3) & ~std::size_t{3};
    const std::size_t value_bytes = block.type == 1 ? block.value_length * 2u : block.value_length;
    block.value = std::string(b.substr(p, value_bytes));
    p = (p + value_bytes + 3) & ~std::size_t{3};
    while (p < end) {
        block.children.push_back(walk(b, p));
        p = (p + le(b, p, 2) + 3) & ~std::size_t{3};
    }
    // `p` was rounded up after the value and after each child, so this holds only if a block's
    // length counts its trailing padding too.
    EXPECT_EQ(p, end) << block.key;
    return block;
}

// Expects a type 1 block whose value has at least one unit, as `back` and `pop_back` need one. The
// terminator is part of the stored value and is taken off before the conversion.
std::string text_of(const Block& b) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < b.value.size(); i += 2) units += static_cast<char16_t>(le(b.value, i, 2));
    EXPECT_EQ(units.back(), u'\0');
    units.pop_back();
    return *utf16_to_utf8(units);
}

// The Ö takes two bytes in UTF-8 but one unit in UTF-16, so a length counted in the wrong encoding
// shows up in the title.
AppJson config_with(std::string version) {
    AppJson config;
    config.app.name = "Notes";
    config.app.title = "Notes Ö";
    config.app.version = std::move(version);
    return config;
}

TEST(VersionResource, NumbersComeFromTheFirstFourParts) {
    // A part counts by its leading digits: "3-beta" is 3, while "x2" and an empty part are 0 and
    // still keep their place. Numbers above 65535 are clamped, even one too long for 64 bits, and
    // a fifth part is dropped.
    const struct {
        const char* text;
        std::array<std::uint16_t, 4> numbers;
    } cases[] = {
        {"1.2.3-beta", {1, 2, 3, 0}}, {"2.10", {2, 10, 0, 0}},       {"1.70000", {1, 65535, 0, 0}},
        {"1.2.3.4.5", {1, 2, 3, 4}},  {"", {0, 0, 0, 0}},            {"v1.x2.3", {0, 0, 3, 0}},
        {"99999999999999999999.1", {65535, 1, 0, 0}}, {"4..7", {4, 0, 7, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(numeric_version(c.text), c.numbers) << c.text;
}

TEST(VersionResource, TheTreeHoldsTheFixedInformationAndTheStringsInOrder) {
    AppJson config = config_with("2.10");
    config.app.description = "A notebook";
    config.app.copyright = "(c) 2026 Someone";
    auto bytes = version_resource_bytes(config, "Notes");
    ASSERT_TRUE(bytes.ok());
    const Block root = walk(bytes.value(), 0);
    EXPECT_EQ(le(bytes.value(), 0, 2), bytes->size());
    EXPECT_EQ(root.key, "VS_VERSION_INFO");
    EXPECT_EQ(root.type, 0);
    // Has to stop the test on failure: the loop below reads 13 fields of 4 bytes without bounds
    // checks.
    ASSERT_EQ(root.value.size(), 52u);
    // Version 2.10 packs its first two parts into one word, 2 in the high half and 10 in the low
    // half, and appears twice.
    const std::uint32_t fixed[13] = {0xFEEF04BD, 0x00010000, 2u << 16 | 10, 0, 2u << 16 | 10, 0, 0x3F, 0,
                                     0x00040004, 1, 0, 0, 0};
    for (int i = 0; i < 13; ++i) EXPECT_EQ(le(root.value, 4 * static_cast<std::size_t>(i), 4), fixed[i]) << i;
    ASSERT_EQ(root.children.size(), 2u);
    const Block& file_info = root.children[0];
    EXPECT_EQ(file_info.key, "StringFileInfo");
    EXPECT_EQ(file_info.type, 1);
    ASSERT_EQ(file_info.children.size(), 1u);
    const Block& table = file_info.children[0];
    EXPECT_EQ(table.key, "040904B0");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"FileDescription", "A notebook"}, {"FileVersion", "2.10"},     {"InternalName", "Notes"},
        {"OriginalFilename", "Notes"},     {"ProductName", "Notes Ö"}, {"ProductVersion", "2.10"},
        {"LegalCopyright", "(c) 2026 Someone"},
    };
    ASSERT_EQ(table.children.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(table.children[i].key, expected[i].first);
        EXPECT_EQ(table.children[i].type, 1);
        EXPECT_EQ(text_of(table.children[i]), expected[i].second);
        // The length is in units and includes the terminator: "Notes Ö" is 7 units, so 8 is
        // stored, where its UTF-8 bytes would have given 9.
        EXPECT_EQ(table.children[i].value_length, utf8_to_utf16(expected[i].second).size() + 1);
    }
    const Block& var = root.children[1];
    EXPECT_EQ(var.key, "VarFileInfo");
    ASSERT_EQ(var.children.size(), 1u);
    EXPECT_EQ(var.children[0].key, "Translation");
    EXPECT_EQ(var.children[0].type, 0);
    EXPECT_EQ(var.children[0].value, std::string("\x09\x04\xb0\x04", 4));
}

TEST(VersionResource, BlankTextsFallBack) {
    AppJson config = config_with("1.0.0");
    config.app.description = "  ";
    config.app.copyright = "";
    auto strings = version_strings(config, "Notes");
    ASSERT_EQ(strings.size(), 6u);
    EXPECT_EQ(strings[0].second, "Notes Ö");  // the title for a blank description
    config.app.title = " ";
    EXPECT_EQ(version_strings(config, "Notes")[4].second, "Notes");  // the name for a blank title
}

TEST(VersionResource, TextsPastTheSixteenBitLengthsAreRefused) {
    AppJson config = config_with("1.0");
    // With its terminator this is 65536 units, one more than a 16-bit value length can hold.
    config.app.description = std::string(65535, 'd');
    auto too_long = version_resource_bytes(config, "Notes");
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().display_text(), "Bundle error: Version resource field too long: FileDescription");
    // Now 65535 units fit the value length, but they take 131070 bytes, and the block length is 16
    // bits of bytes.
    config.app.description = std::string(65534, 'd');
    auto too_large = version_resource_bytes(config, "Notes");
    ASSERT_FALSE(too_large.ok());
    EXPECT_EQ(too_large.error().display_text(), "Bundle error: Version resource is too large");
    // Each text takes 40002 bytes with its terminator and would fit a block by itself; together
    // they push the enclosing blocks past 65535.
    config.app.description = std::string(20000, 'd');
    config.app.copyright = std::string(20000, 'c');
    auto together = version_resource_bytes(config, "Notes");
    ASSERT_FALSE(together.ok());
    EXPECT_EQ(together.error().display_text(), "Bundle error: Version resource is too large");
}

}  // namespace
}  // namespace qv
