/*
 * Splits a MIME text into its type, subtype and parameters, writes such a value back as text, and
 * picks a type from a file name's extension. Parsing walks a small cursor to the end of the
 * subtype, then hands its position to read_header_params and turns that reader's error kinds into
 * readable reasons. Parameter values keep their case, and repeated names stay in order, so a
 * lookup returns the first.
 */
#include "net/http_client/http_mime.h"

#include <algorithm>
#include <array>

#include "lang/ascii_case.h"
#include "net/http_client/http_header_params.h"

namespace qv {
namespace {



struct Cursor {
    std::string_view text;
    std::size_t pos = 0;

    bool done() const { return pos >= text.size(); }
    // Reads without a bounds check, so callers must test done() first.
    char peek() const { return text[pos]; }
    void skip_space() {
        while (!done() && (peek() == ' ' || peek() == '\t')) ++pos;
    }
    std::string_view token() {
        const std::size_t start = pos;
        while (!done() && is_http_token_char(static_cast<unsigned char>(peek()))) ++pos;
        return text.substr(start, pos - start);
    }
};

}  // namespace

bool is_http_token_char(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper-case ASCII letters onto lower case, as 'A' (0x41) becomes 'a'
    // (0x61). No byte other than a letter lands in this range.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    // The view's length leaves out the literal's closing zero, so a zero byte is not taken for a
    // token character.
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

Result<MimeType> parse_mime_type(std::string_view text) {
    Cursor c{text};
    c.skip_space();
    MimeType mime;
    const std::string_view type = c.token();
    if (type.empty()) return fail(std::string("the type is missing or holds an invalid character"));
    if (c.done() || c.peek() != '/') return fail(std::string("a slash (/) is missing between the type and subtype"));
    ++c.pos;
    const std::string_view subtype = c.token();
    if (subtype.empty()) return fail(std::string("the subtype is missing or holds an invalid character"));
    mime.type = ascii_lower(type);
    mime.subtype = ascii_lower(subtype);
    // The position is just past the subtype: for "text/html; charset=UTF-8" it is 9, the
    // semicolon. In "text/html x" the reader skips the space, meets "x" and reports NoSemicolon at
    // position 10.
    auto params = read_header_params(text, c.pos, HeaderParamStyle::MediaType);
    if (!params) {
        const HeaderParamError& e = params.error();
        switch (e.kind) {
            case HeaderParamError::Kind::NoSemicolon:
                return fail("an invalid character follows the subtype at position " + std::to_string(e.position));
            case HeaderParamError::Kind::InvalidName:
                return fail("an invalid parameter starts at position " + std::to_string(e.position));
            case HeaderParamError::Kind::UnclosedQuote:
                return fail(std::string("a quoted parameter value is not closed"));
            case HeaderParamError::Kind::MissingValue:
                return fail("a parameter value is missing at position " + std::to_string(e.position));
        }
    }
    // The names still point into `text`; lower-casing copies them, so the finished MimeType does
    // not depend on the caller's buffer.
    for (HeaderParam& param : params.value()) mime.params.emplace_back(ascii_lower(param.name), std::move(param.value));
    return mime;
}

std::string mime_type_text(const MimeType& mime) {
    std::string text = mime.type + "/" + mime.subtype;
    for (const auto& [name, value] : mime.params) {
        text += "; " + name + "=";
        // An empty value needs quotes too, because the MediaType reading refuses a bare "name="
        // but accepts an empty quoted string.
        const bool token = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
            return is_http_token_char(static_cast<unsigned char>(c));
        });
        if (token) {
            text += value;
            continue;
        }
        text += '"';
        for (char c : value) {
            // Escaping the quote and the backslash lets parse_mime_type read the same value back:
            // a"b is written as "a\"b".
            if (c == '"' || c == '\\') text += '\\';
            text += c;
        }
        text += '"';
    }
    return text;
}

std::optional<std::string> mime_param(const MimeType& mime, std::string_view name) {
    for (const auto& [key, value] : mime.params)
        if (key == name) return value;
    return std::nullopt;
}

std::string_view mime_type_for_path(std::string_view path) {
    struct Entry {
        std::string_view ext, type;
    };
    // Sorted by extension.
    static constexpr std::array<Entry, 40> kTypes = {{
        {"7z", "application/x-7z-compressed"}, {"avif", "image/avif"},
        {"bmp", "image/bmp"},                  {"css", "text/css"},
        {"csv", "text/csv"},                   {"doc", "application/msword"},
        {"gif", "image/gif"},                  {"gz", "application/gzip"},
        {"htm", "text/html"},                  {"html", "text/html"},
        {"ico", "image/x-icon"},               {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},                 {"js", "text/javascript"},
        {"json", "application/json"},          {"md", "text/markdown"},
        {"mjs", "text/javascript"},            {"mp3", "audio/mpeg"},
        {"mp4", "video/mp4"},                  {"ogg", "audio/ogg"},
        {"otf", "font/otf"},                   {"pdf", "application/pdf"},
        {"png", "image/png"},                  {"qv", "text/plain"},
        {"svg", "image/svg+xml"},              {"tar", "application/x-tar"},
        {"tif", "image/tiff"},                 {"tiff", "image/tiff"},
        {"ttf", "font/ttf"},                   {"txt", "text/plain"},
        {"wasm", "application/wasm"},          {"wav", "audio/wav"},
        {"webm", "video/webm"},                {"webp", "image/webp"},
        {"woff", "font/woff"},                 {"woff2", "font/woff2"},
        {"xls", "application/vnd.ms-excel"},   {"xml", "text/xml"},
        {"yaml", "application/yaml"},          {"zip", "application/zip"},
    }};
    // The folder part is cut off before the dot is searched, with either slash as separator;
    // otherwise "a.b/file" would yield the extension "b/file".
    std::string_view name = path;
    if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const auto dot = name.find_last_of('.');
    // A leading dot alone marks a hidden name, not an extension, so ".json" gets the default type.
    // Only the last dot counts: "x.tar.gz" is looked up as "gz".
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    const std::string ext = ascii_lower(name.substr(dot + 1));
    // The search relies on the table's byte order, digits before letters; an entry placed out of
    // order may not be found. The result is the first extension not below the key, so equality
    // must still be tested: "jpe" lands on "jpeg" and gets the default.
    const auto it = std::lower_bound(kTypes.begin(), kTypes.end(), ext,
                                     [](const Entry& e, const std::string& key) { return e.ext < key; });
    if (it != kTypes.end() && it->ext == ext) return it->type;
    return "application/octet-stream";
}

}  // namespace qv
