#include "libs/url/url_percent.h"

namespace qv {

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
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // Length of the sequence and the range of its second byte, which
        // rules out overlong forms, surrogates and code points past U+10FFFF.
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b == 0xE0) need = 2, lo = 0xA0;
        else if (b >= 0xE1 && b <= 0xEC) need = 2;
        else if (b == 0xED) need = 2, hi = 0x9F;
        else if (b >= 0xEE && b <= 0xEF) need = 2;
        else if (b == 0xF0) need = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) need = 3;
        else if (b == 0xF4) need = 3, hi = 0x8F;
        std::size_t k = 1;
        for (; k <= need && i + k < s.size(); ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
        }
        if (need > 0 && k == need + 1) {
            out.append(s.substr(i, k));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        i += k;
    }
    return out;
}

}  // namespace qv
