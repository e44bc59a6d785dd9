// Assembling URL texts from parts, and the module's own percent-encoding.
#include "libs/url/url_module.h"

namespace qv {
namespace {

// Absent, null and empty parts all come back as nullptr, so callers treat them alike. The pointer
// refers into `parts` and is valid only while that map is unchanged.
const Value* present_part(const ObjectMap& parts, std::string_view key) {
    const Value* value = parts.find(key);
    return value && !value->is_null_or_empty() ? value : nullptr;
}

// A string is taken as a finished query and is not escaped again. An object becomes pairs in map
// order with both sides encoded: a = "x y", b = "&" gives `a=x%20y&b=%26`.
std::string query_text(const Value& query) {
    if (query.is_string()) return std::string(query.text());
    if (!query.is_object()) return value_to_string(query);
    std::string out;
    const ObjectMap& pairs = query.as_object().map;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) out += '&';
        out += url_percent_encode(pairs.key_at(i)->view());
        out += '=';
        out += url_percent_encode(value_to_string(pairs.value_at(i)));
    }
    return out;
}

}  // namespace

std::string url_percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // A plain char may be negative, which would make `c >> 4` a negative index into kHex. As
        // unsigned, byte 0xC3 gives 12 and 3, hence `%C3`.
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string url_part_string(const ObjectMap& parts, std::string_view key, std::string_view fallback) {
    const Value* value = present_part(parts, key);
    return value ? value_to_string(*value) : std::string(fallback);
}

// Tests the text again after conversion, so a value that only turns out empty as text also counts
// as missing.
std::optional<std::string> url_part_optional(const ObjectMap& parts, std::string_view key) {
    const Value* value = present_part(parts, key);
    if (!value) return std::nullopt;
    std::string text = value_to_string(*value);
    if (text.empty()) return std::nullopt;
    return text;
}

// Scheme, host, port and path are inserted as given; only the credentials, the fragment and the
// pairs of a query object are encoded.
std::string url_build(const ObjectMap& parts) {
    const std::string path = url_part_string(parts, "path", "/");
    std::string out = url_part_string(parts, "scheme", "http");
    out += "://";
    // The password is read only inside this branch, so one given without a username is dropped.
    if (auto username = url_part_optional(parts, "username")) {
        out += url_percent_encode(*username);
        if (auto password = url_part_optional(parts, "password")) {
            out += ':';
            out += url_percent_encode(*password);
        }
        out += '@';
    }
    out += url_part_string(parts, "host", "");
    if (const Value* port = present_part(parts, "port")) {
        out += ':';
        out += value_to_string(*port);
    }
    // Keeps the path apart from the host or port: `a/b` becomes `/a/b`. The empty test must come
    // first because front() needs a character.
    if (path.empty() || path.front() != '/') out += '/';
    out += path;
    if (const Value* query = present_part(parts, "query")) {
        const std::string text = query_text(*query);
        if (!text.empty()) {
            out += '?';
            out += text;
        }
    }
    if (auto fragment = url_part_optional(parts, "fragment")) {
        out += '#';
        out += url_percent_encode(*fragment);
    }
    return out;
}

}  // namespace qv
