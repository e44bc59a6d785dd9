#include "net/http_client/http_body_text.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "lang/text_utf8.h"
#include "lang/value.h"
#include "net/http_client/http_mime.h"

namespace qv {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string lower_trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Windows-1252, which web content labelled ISO-8859-1 or US-ASCII really
// is; the five unassigned bytes map to the C1 controls of the same value.
std::string decode_windows_1252(std::string_view body) {
    static constexpr std::array<std::uint16_t, 32> kHigh = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(body.size());
    for (char ch : body) {
        const auto b = static_cast<unsigned char>(ch);
        append_utf8(out, b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : b);
    }
    return out;
}

bool is_windows_1252_label(std::string_view label) {
    static constexpr std::array<std::string_view, 17> kLabels = {
        "ansi_x3.4-1968", "ascii",      "cp1252",  "cp819",           "csisolatin1", "ibm819",
        "iso-8859-1",     "iso-ir-100", "iso8859-1", "iso88591",      "iso_8859-1",  "iso_8859-1:1987",
        "l1",             "latin1",     "us-ascii", "windows-1252",   "x-cp1252"};
    for (std::string_view l : kLabels)
        if (l == label) return true;
    return false;
}

bool is_utf8_label(std::string_view label) {
    return label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8" || label == "unicode11utf8" ||
           label == "unicode20utf8" || label == "x-unicode20utf8";
}

// A label iconv may be asked about: plain names only, so that no
// conversion suffix ("//TRANSLIT") comes in from an answer.
bool is_plain_label(std::string_view label) {
    if (label.empty() || label.size() > 40) return false;
    for (char c : label) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                        c == ':';
        if (!ok) return false;
    }
    return true;
}

std::string utf8_lossy(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    append_utf8_lossy(out, body);
    return out;
}

// Converts with iconv to UTF-8; none when iconv does not know the label.
std::optional<std::string> decode_with_iconv(std::string_view body, const std::string& label) {
    iconv_t cd = iconv_open("UTF-8", label.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    out.reserve(body.size() + body.size() / 2);
    char* in = const_cast<char*>(body.data());
    std::size_t in_left = body.size();
    char buffer[4096];
    while (in_left > 0) {
        char* dst = buffer;
        std::size_t dst_left = sizeof buffer;
        const std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        if (rc != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // An invalid sequence, or one cut short by the end of the body:
        // one replacement, then go on after its first byte.
        out += kReplacement;
        if (errno == EINVAL) break;
        ++in;
        --in_left;
    }
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    iconv_close(cd);
    return out;
}

}  // namespace

std::optional<std::string> content_type_charset(std::string_view content_type) {
    auto mime = parse_mime_type(content_type);
    if (!mime) return std::nullopt;
    return mime_param(mime.value(), "charset");
}

std::string decode_body_text(std::string_view body, std::string_view charset_label) {
    // A byte-order mark overrides the label.
    if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
    if (body.starts_with("\xFF\xFE")) return decode_with_iconv(body.substr(2), "UTF-16LE").value_or(std::string());
    if (body.starts_with("\xFE\xFF")) return decode_with_iconv(body.substr(2), "UTF-16BE").value_or(std::string());

    const std::string label = lower_trimmed(charset_label);
    if (label.empty() || is_utf8_label(label)) return utf8_lossy(body);
    if (is_windows_1252_label(label)) return decode_windows_1252(body);
    // Without a mark, UTF-16 of the web is little-endian.
    if (label == "utf-16" || label == "utf-16le") return decode_with_iconv(body, "UTF-16LE").value_or(std::string());
    if (label == "utf-16be") return decode_with_iconv(body, "UTF-16BE").value_or(std::string());
    if (is_plain_label(label))
        if (auto decoded = decode_with_iconv(body, label)) return std::move(*decoded);
    return utf8_lossy(body);
}

}  // namespace qv
