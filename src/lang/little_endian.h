// Unsigned integers stored least significant byte first, as the bundle
// trailer, the file table and ZIP records hold them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// The `width` bytes at the start of `bytes` (which must hold them).
inline std::uint64_t read_little_endian(std::string_view bytes, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

inline void append_little_endian(std::string& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace qv
