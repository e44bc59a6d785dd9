/*
 * Turns the host part of a URL into its kind and serialised text. url_host_parse picks one of
 * three routes: bracketed text goes through ipv6_parse and ipv6_serialize, an opaque host is
 * checked and percent-encoded, and the rest is percent-decoded, converted to ASCII, checked for
 * forbidden bytes, then read as IPv4 or kept as a domain. The order on the last route matters,
 * since each check must see the text the step before it produced. The address parsers report
 * failure as an empty optional, which url_host_parse turns into a UrlParseError.
 */
#include "libs/url/url_host.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "libs/url/url_idna.h"
#include "libs/url/url_percent.h"

namespace qv {
namespace {

// Outside 0 to 255, so a NUL byte in the input is not mistaken for the end.
constexpr int kEnd = -1;

bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

bool is_forbidden_host_byte(unsigned char c) noexcept {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_byte(unsigned char c) noexcept {
    return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Gives at least one part, so callers may use back() unchecked: "" yields one empty part and
// "a.b." yields "a", "b" and "". The parts are views into `text`.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal.
// Values past 2^32 saturate there, which every caller refuses anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    // A bare "0x" passes with no digits left and counts as 0. A lone "0" is too short for either
    // prefix and stays decimal.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    constexpr std::uint64_t kCap = std::uint64_t{1} << 32;
    std::uint64_t value = 0;
    for (char ch : part) {
        const int c = static_cast<unsigned char>(ch);
        unsigned digit = 0;
        if (radix == 16 && is_ascii_hex_digit(c)) digit = static_cast<unsigned>(ascii_hex_value(c));
        else if (radix != 16 && c >= '0' && c < '0' + static_cast<int>(radix)) digit = static_cast<unsigned>(c - '0');
        else return std::nullopt;
        value = value * radix + digit;
        // Capping after each digit keeps the 64-bit value from wrapping however long the part is,
        // while later digits are still checked for validity.
        if (value > kCap) value = kCap;
    }
    return value;
}

// Whether the last label (a trailing empty one aside) is a number, which
// makes the host an IPv4 address or an error.
bool ends_in_a_number(std::string_view domain) {
    std::vector<std::string_view> parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    bool all_digits = !last.empty();
    for (char c : last) all_digits = all_digits && is_digit(static_cast<unsigned char>(c));
    // The digit test catches what ipv4_number refuses: "09" is bad octal, yet it still marks the
    // host as numeric, so the host fails as IPv4 instead of passing as a domain.
    return all_digits || ipv4_number(last).has_value();
}

std::optional<std::uint32_t> ipv4_parse(std::string_view text) {
    std::vector<std::string_view> parts = split_dots(text);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last number fills all the bytes the earlier ones leave. "127.1" has two numbers, so the
    // limit is 2^24 and the address is 1 + (127 << 24), which is 127.0.0.1.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string ipv4_serialize(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift > 0) out += '.';
    }
    return out;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// Takes the text without its brackets. `piece` is the next slot to fill, and `compress` is the
// slot just after the one that "::" takes up, or -1 while no "::" has been seen.
std::optional<Ipv6Address> ipv6_parse(std::string_view in) {
    Ipv6Address address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEnd; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEnd) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // The colon that ends a piece is consumed further down, so a colon here is the second
            // of a "::", and two of those would be ambiguous.
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Four digits at most keep the value within 16 bits; a fifth digit fails the separator
        // check below.
        while (length < 4 && is_ascii_hex_digit(at(p))) {
            value = value * 16 + static_cast<unsigned>(ascii_hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0) return std::nullopt;
            // The digits were read as hexadecimal, so step back and read them again as decimal.
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != kEnd) {
                if (numbers_seen > 0) {
                    if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
                    ++p;
                }
                if (!is_digit(at(p))) return std::nullopt;
                int number = -1;
                while (is_digit(at(p))) {
                    const int d = at(p) - '0';
                    if (number == -1) number = d;
                    else if (number == 0) return std::nullopt;  // no leading zeros
                    else number = number * 10 + d;
                    if (number > 255) return std::nullopt;
                    ++p;
                }
                // Two numbers share a piece: "1.2" gives 1 * 0x100 + 2 = 0x0102.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + number);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon may not end the address; in "1::" the next character is another
            // colon, so that passes.
            if (at(p) == kEnd) return std::nullopt;
        } else if (at(p) != kEnd) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress != -1) {
        // Moves the pieces written after "::" to the end, last one first, leaving zeros in the
        // gap. "1::2" has 2 in slot 2 with compress 2 and piece 3, so one swap puts it in slot 7.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// Lower-case hexadecimal pieces; the first longest run of two or more zero
// pieces becomes "::".
std::string ipv6_serialize(const Ipv6Address& address) {
    int compress = -1;
    // Starting at 1 keeps a single zero piece from being compressed, and the strict comparison
    // below keeps the first of equally long runs.
    int best = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (compress == i) {
            // A piece before the run has already written its own colon, so one more completes
            // "::"; at the start there is none and both are needed.
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        char digits[4];
        int n = 0;
        std::uint16_t v = address[i];
        // Digits come out lowest first and are written in reverse; the body runs once even for
        // zero, giving "0".
        do {
            digits[n++] = kHex[v & 0xF];
            v = static_cast<std::uint16_t>(v >> 4);
        } while (v != 0);
        while (n > 0) out += digits[--n];
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

Result<UrlHost, UrlParseError> opaque_host_parse(std::string_view input) {
    // The check runs on the raw bytes, before encoding can hide any of them.
    for (char c : input)
        if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return fail(UrlParseError::InvalidDomainCharacter);
    UrlHost host{input.empty() ? UrlHostKind::Empty : UrlHostKind::Opaque, {}};
    percent_encode_append(host.text, input, PercentEncodeSet::C0Control);
    return host;
}

}  // namespace

Result<UrlHost, UrlParseError> url_host_parse(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        // "[]" gets through here, and ipv6_parse then refuses the empty text for having no pieces.
        if (input.size() < 2 || input.back() != ']') return fail(UrlParseError::InvalidIpv6Address);
        auto address = ipv6_parse(input.substr(1, input.size() - 2));
        if (!address) return fail(UrlParseError::InvalidIpv6Address);
        return UrlHost{UrlHostKind::Ipv6, ipv6_serialize(*address)};
    }
    if (is_opaque) return opaque_host_parse(input);

    // Decoding comes first so that escaped letters take part in the mapping: "ex%41mple.com"
    // becomes "example.com". Decoded bytes need not form valid UTF-8, hence the repair.
    const std::string domain = utf8_repaired(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    // Empty input ends here as IdnaError, so callers that want EmptyHost test for it beforehand.
    if (!ascii || ascii->empty()) return fail(UrlParseError::IdnaError);
    // Checked after the conversion, because both decoding and IDNA mapping can bring in characters
    // such as "/".
    for (char c : *ascii)
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return fail(UrlParseError::InvalidDomainCharacter);
    // A numeric ending commits the host to IPv4: "1.2.3.4.5" is an error, not a domain.
    if (ends_in_a_number(*ascii)) {
        auto address = ipv4_parse(*ascii);
        if (!address) return fail(UrlParseError::InvalidIpv4Address);
        return UrlHost{UrlHostKind::Ipv4, ipv4_serialize(*address)};
    }
    return UrlHost{UrlHostKind::Domain, std::move(*ascii)};
}

}  // namespace qv
