#include "net/http_client/http_url_text.h"

#include "libs/url/url_parser.h"

namespace qv {
namespace {

void redact(UrlRecord& url) {
    if (!url.username.empty()) url.username = "***";
    // An empty password is no password in a parsed URL.
    if (!url.password.empty()) url.password = "***";
}

}  // namespace

std::string redact_url_credentials(std::string_view text) {
    auto parsed = url_parse(text);
    if (!parsed) return std::string(text);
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

Result<std::string> request_url_with_query(const std::string& url, const TextPairs& query) {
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
