/*
 * Checks the head of an HTTP/1 request for faults in its message framing and its host. The main
 * check first folds the Transfer-Encoding lines into one small summary, then counts the Host
 * lines, then tests the text of the Host line and of the request's own host with the same grammar
 * check. The first fault found ends it. A separate helper cuts the authority out of an absolute
 * target. Nothing here keeps state between calls.
 */
#include "net/web/web_http1_head.h"

#include <algorithm>

namespace qv {
namespace {

bool unreserved_or_sub_delim(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

bool hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The codings of every Transfer-Encoding line in order: whether there are
// any, and whether "chunked" is the last and comes only once.
struct Codings {
    bool any = false;
    bool chunked_last = false;
    int chunked = 0;
};

Codings codings_of(const WebHeaders& headers) {
    Codings codings;
    for (const auto& [name, value] : headers.lines()) {
        // The match is exact, so it relies on the header lines holding their names in lower case.
        if (name != "transfer-encoding") continue;
        codings.any = true;
        std::string_view rest = value;
        while (true) {
            const std::size_t comma = rest.find(',');
            // "chunked" has no parameters: one with them is another coding.
            const std::string_view coding = trim(rest.substr(0, comma));
            // Empty list items, as in "gzip,,chunked", are skipped and leave the result so far
            // alone.
            if (!coding.empty()) {
                codings.chunked_last = web_header_name_equals(coding, "chunked");
                // The bool adds 0 or 1: "chunked, gzip" ends with a count of 1 but chunked_last
                // false, "chunked, chunked" with a count of 2.
                codings.chunked += codings.chunked_last;
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return codings;
}

}  // namespace

bool web_host_text_valid(std::string_view text) noexcept {
    std::size_t i = 0;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        // A close at 1 means empty brackets, "[]".
        if (close == std::string_view::npos || close == 1) return false;
        for (unsigned char c : text.substr(1, close - 1))
            if (!unreserved_or_sub_delim(c) && c != ':' && c != '%') return false;  // '%': a zone
        i = close + 1;
    } else {
        while (i < text.size() && text[i] != ':') {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c == '%') {
                // Both hex digits must lie inside the text: in "a%4", i is 1 and 1 + 2 reaches the
                // size 3, so it fails.
                if (i + 2 >= text.size() || !hex(static_cast<unsigned char>(text[i + 1])) ||
                    !hex(static_cast<unsigned char>(text[i + 2])))
                    return false;
                i += 3;
                continue;
            }
            if (!unreserved_or_sub_delim(c)) return false;
            ++i;
        }
    }
    // Empty text passes, and so does an empty port as in "host:", since all_of holds for an empty
    // range.
    if (i == text.size()) return true;
    if (text[i] != ':') return false;
    const std::string_view port = text.substr(i + 1);
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string_view> web_target_authority(std::string_view target) noexcept {
    if (target.starts_with('/')) return std::nullopt;
    const std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view authority = target.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return authority;
}

// Returns nullopt when no fault is found; the messages are literals, so the views stay valid.
std::optional<std::string_view> web_http1_head_fault(const WebRequest& request) {
    const Codings codings = codings_of(request.headers);
    if (codings.any && (!codings.chunked_last || codings.chunked != 1))
        return "the Transfer-Encoding does not end in chunked";
    const std::size_t hosts = static_cast<std::size_t>(std::count_if(
        request.headers.lines().begin(), request.headers.lines().end(),
        [](const auto& line) { return line.first == "host"; }));
    if (hosts > 1) return "the request has more than one Host line";
    // Other versions, such as HTTP/1.0, may leave Host out.
    if (hosts == 0 && request.version == "HTTP/1.1") return "the request has no Host line";
    if (const std::string* host = request.headers.find("host"); host && !web_host_text_valid(trim(*host)))
        return "the Host is not a host and port";
    if (request.host && !web_host_text_valid(*request.host)) return "the target's authority is not a host and port";
    return std::nullopt;
}

}  // namespace qv
