/*
 * Percent-encodes and decodes bytes for URL text, and repairs UTF-8. Encoding goes from a whole
 * text to single bytes, and each byte is checked against the chosen set before it is copied or
 * escaped. Decoding works on raw bytes, so its result need not be valid UTF-8.
 */
#include "libs/url/url_percent.h"

#include "lang/value_text.h"

namespace qv {

// Controls, DEL and non-ASCII bytes are settled first, so the sets below differ only in printable
// ASCII. The lambdas build on one another: a character added to query() also enters path(),
// userinfo(), component() and the form set. Fragment is spelled out because it has the backtick
// but not '#'.
bool percent_encode_set_contains(PercentEncodeSet set, unsigned char b) noexcept {
    if (b < 0x20 || b > 0x7E) return true;
    const auto query = [b] { return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>'; };
    const auto path = [&] { return query() || b == '?' || b == '^' || b == '`' || b == '{' || b == '}'; };
    const auto userinfo = [&] {
        return path() || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') ||
               b == '|';
    };
    const auto component = [&] { return userinfo() || (b >= '$' && b <= '&') || b == '+' || b == ','; };
    switch (set) {
        case PercentEncodeSet::C0Control: return false;
        case PercentEncodeSet::Fragment: return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
        case PercentEncodeSet::Query: return query();
        case PercentEncodeSet::SpecialQuery: return query() || b == '\'';
        case PercentEncodeSet::Path: return path();
        case PercentEncodeSet::Userinfo: return userinfo();
        // '%' lies in the range '$' to '&', so only Component and FormUrlencoded escape it; under
        // the other sets an existing "%41" passes unchanged.
        case PercentEncodeSet::Component: return component();
        case PercentEncodeSet::FormUrlencoded:
            return component() || b == '!' || (b >= '\'' && b <= ')') || b == '~';
    }
    return true;
}

void percent_encode_byte(std::string& out, unsigned char byte, PercentEncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (!percent_encode_set_contains(set, byte)) {
        out += static_cast<char>(byte);
        return;
    }
    out += '%';
    // The high half comes first: 0xE9 gives digits 14 and 9, so "%E9".
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

void percent_encode_append(std::string& out, std::string_view text, PercentEncodeSet set) {
    for (char c : text) percent_encode_byte(out, static_cast<unsigned char>(c), set);
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%' && i + 2 < text.size() && is_ascii_hex_digit(static_cast<unsigned char>(text[i + 1])) &&
            is_ascii_hex_digit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(ascii_hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                     ascii_hex_value(static_cast<unsigned char>(text[i + 2])));
            // Skipping both digits keeps this a single pass: "%2541" becomes "%41", not "A".
            i += 2;
            continue;
        }
        out += static_cast<char>(c);
    }
    return out;
}

std::string utf8_repaired(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_utf8_lossy(out, s);
    return out;
}

}  // namespace qv
