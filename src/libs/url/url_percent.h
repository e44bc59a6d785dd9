// Percent-encoding and UTF-8 repair as URL parsing uses them. The parser
// works on UTF-8 bytes: every syntax character is ASCII, and encoding a
// non-ASCII code point is encoding each of its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// The encode sets of the URL Standard, each a superset of the one before it
// except SpecialQuery, which adds "'" to Query.
enum class PercentEncodeSet : std::uint8_t {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
    FormUrlencoded,
};

// Whether `byte` is written as %XX in `set`; bytes of non-ASCII code points
// always are.
bool percent_encode_set_contains(PercentEncodeSet set, unsigned char byte) noexcept;

// Appends `byte`, as itself or as "%XX" (upper-case digits).
void percent_encode_byte(std::string& out, unsigned char byte, PercentEncodeSet set);
// Appends every byte of `text` so.
void percent_encode_append(std::string& out, std::string_view text, PercentEncodeSet set);

// "%" and two hexadecimal digits become that byte; every other byte,
// a "%" that starts no such triple included, is copied.
std::string percent_decode(std::string_view text);

// `bytes` as well-formed UTF-8: each maximal ill-formed subpart becomes U+FFFD.
std::string utf8_repaired(std::string_view bytes);

inline bool is_ascii_hex_digit(int c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int ascii_hex_value(int c) noexcept {
    if (c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

}  // namespace qv
