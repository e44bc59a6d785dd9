// Icon files made by the tests: a directory of entries and their bytes, with
// every field at hand so that files that lie can be made from good ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::test {

struct IcoBuildEntry {
    std::uint8_t width = 16, height = 16, color_count = 0, reserved = 0;
    std::uint16_t planes = 1, bit_count = 32;
    std::string bytes = "image";
};

inline void put_le(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Width, height, colour count, reserved, planes, bits per pixel and byte
// size: the fields an icon file's entry and a group's entry share.
inline void put_entry_fields(std::string& out, const IcoBuildEntry& e) {
    out += static_cast<char>(e.width);
    out += static_cast<char>(e.height);
    out += static_cast<char>(e.color_count);
    out += static_cast<char>(e.reserved);
    put_le(out, e.planes, 2);
    put_le(out, e.bit_count, 2);
    put_le(out, e.bytes.size(), 4);
}

// Entries' bytes follow the directory in order.
inline std::string make_ico(const std::vector<IcoBuildEntry>& entries) {
    std::string out;
    put_le(out, 0, 2);
    put_le(out, 1, 2);
    put_le(out, entries.size(), 2);
    std::size_t offset = 6 + 16 * entries.size();
    for (const auto& e : entries) {
        put_entry_fields(out, e);
        put_le(out, offset, 4);
        offset += e.bytes.size();
    }
    for (const auto& e : entries) out += e.bytes;
    return out;
}

// A 2 x 2 bitmap entry of 24 bits: red, green over blue, white, with the
// top row's first pixel masked.
inline std::string bitmap_2x2_dib() {
    std::string dib;
    put_le(dib, 40, 4);
    put_le(dib, 2, 4);
    put_le(dib, 4, 4);  // colour rows and mask rows
    put_le(dib, 1, 2);
    put_le(dib, 24, 2);
    dib.resize(40, '\0');
    // Rows bottom up, 6 bytes of BGR padded to 8.
    dib += std::string("\xff\0\0\xff\xff\xff\0\0", 8);  // blue, white
    dib += std::string("\0\0\xff\0\xff\0\0\0", 8);        // red, green
    // Mask rows bottom up, 1 bit a pixel padded to 4 bytes.
    dib += std::string("\0\0\0\0\x80\0\0\0", 8);
    return dib;
}

inline std::string bitmap_2x2_icon() {
    return make_ico({{.width = 2, .height = 2, .planes = 1, .bit_count = 24, .bytes = bitmap_2x2_dib()}});
}

// `count` entries that all point at one shared byte: a small file with many images.
inline std::string make_many_image_ico(std::size_t count) {
    std::string out;
    put_le(out, 0, 2);
    put_le(out, 1, 2);
    put_le(out, count, 2);
    const std::size_t offset = 6 + 16 * count;
    for (std::size_t i = 0; i < count; ++i) {
        out += std::string("\x10\x10\x00\x00", 4);
        put_le(out, 1, 2);
        put_le(out, 32, 2);
        put_le(out, 1, 4);
        put_le(out, offset, 4);
    }
    out += 'x';
    return out;
}

}  // namespace qv::test
