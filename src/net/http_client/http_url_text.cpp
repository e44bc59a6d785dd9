/*
 * Turns URLs into the texts used for messages, the slow-call line and the request itself. Masking
 * works on the parsed record when the URL has a host and on the raw text otherwise, where control
 * characters are escaped as well. The slow-call form drops query and fragment first and puts a
 * fixed word in place of a URL that does not parse. The request URL keeps its credentials; only
 * its error text masks them.
 */
#include "net/http_client/http_url_text.h"

#include "libs/url/url_parser.h"

namespace qv {
namespace {

void redact(UrlRecord& url) {
    if (!url.username.empty()) url.username = "***";
    // An empty password is no password in a parsed URL.
    if (!url.password.empty()) url.password = "***";
}

// A text the parser refused: the authority is what follows "://" (or the
// whole text without one) up to "/", "?" or "#"; what stands before its
// last "@" is the user name and, after a ":", the password.
std::string redact_unparsed(std::string_view text) {
    const std::size_t scheme_end = text.find("://");
    const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    std::size_t end = text.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = text.size();
    const std::size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    const std::string_view userinfo = text.substr(start, at);
    const std::size_t colon = userinfo.find(':');
    std::string out(text.substr(0, start));
    // Without a colon the npos count makes substr take the whole user information as the name.
    // Empty pieces stay empty: ":pw@h" becomes ":***@h" and "bob:@h" becomes "***:@h".
    if (!userinfo.substr(0, colon).empty()) out += "***";
    if (colon != std::string_view::npos) out += colon + 1 < userinfo.size() ? ":***" : ":";
    out += text.substr(start + at);
    return out;
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // The unsigned value lets bytes from 0x80 up, such as UTF-8 sequences, pass unchanged. As
        // a negative char they would fall into the escape branch and index kHex out of range.
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7F) {
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string redact_url_credentials(std::string_view text) {
    auto parsed = url_parse(text);
    // Without a host, "user:pw@proxy" reads as the scheme "user" and a path.
    if (!parsed || !parsed.value().host) return escape_control_characters(redact_unparsed(text));
    redact(parsed.value());
    return parsed.value().href();
}

std::string slow_call_url_text(std::string_view text) {
    auto parsed = url_parse(text);
    if (!parsed) return "<invalid-url>";
    UrlRecord& url = parsed.value();
    url.query.reset();
    url.fragment.reset();
    redact(url);
    return url.href();
}

std::string slow_call_line(std::string_view method, std::string_view url, std::uint64_t ms) {
    return "Slow QV HTTP call: " + escape_control_characters(method) + " " + slow_call_url_text(url) + " took " +
           std::to_string(ms) + " milliseconds\n";
}

Result<std::string> request_url_with_query(const std::string& url, const TextPairs& query) {
    // Returns before any parsing, so the text is not checked here when there are no pairs.
    if (query.empty()) return url;
    auto parsed = url_parse(url);
    if (!parsed)
        return fail("Invalid URL `" + redact_url_credentials(url) + "`: " +
                    std::string(url_parse_error_message(parsed.error())));
    UrlRecord& record = parsed.value();
    const FormPairs pairs(query.begin(), query.end());
    const std::string encoded = form_urlencoded_serialize(pairs);
    if (!record.query || record.query->empty()) record.query = encoded;
    else *record.query += "&" + encoded;
    return record.href();
}

}  // namespace qv
