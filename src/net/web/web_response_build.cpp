/*
 * Turns the outcome of a script run into the exchange's HTTP response. web_response_build applies
 * defaults, headers, status, redirect, cookies, session and body or file in a fixed order and
 * returns at the first failure, so the response may then be half filled; web_error_answer replaces
 * its status and body with a plain-text error. The session is merely stored in the exchange here,
 * and the router's after_route turns it into a Set-Cookie line later. Cookies are settled by
 * comparing what the client sent with what the script still holds.
 */
#include "net/web/web_response_build.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "lang/value_text.h"
#include "libs/path/path_text.h"
#include "libs/url/url_percent.h"
#include "net/http_client/http_mime.h"
#include "net/web/web_http_date.h"
#include "net/web/web_session.h"
#include "net/web/web_static_files.h"

namespace qv {
namespace {

// Files the script sends are read a mebibyte at a time.
constexpr std::uint64_t kSendFileChunk = 1048576;


// Emptiness is tested separately because all_of is true for an empty range.
bool is_token(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return is_http_token_char(static_cast<unsigned char>(c)); });
}

// The request's cookies by name, in the order first named, each with its
// last value.
std::vector<std::pair<std::string_view, std::string_view>> request_cookies(const WebRequest& request) {
    // Holds views, so the result must not outlive the request's headers. "a=1; b=2; a=3" gives
    // a=3, then b=2.
    std::vector<std::pair<std::string_view, std::string_view>> jar;
    for (const auto& [header, line] : request.headers.lines()) {
        if (header != "cookie") continue;
        for (const auto& pair : web_cookie_pairs(line)) {
            // A repeated name overwrites the value in place, across several cookie lines too, so
            // it keeps its first position.
            auto same = std::find_if(jar.begin(), jar.end(), [&](const auto& entry) { return entry.first == pair.first; });
            if (same != jar.end()) same->second = pair.second;
            else jar.emplace_back(pair.first, pair.second);
        }
    }
    return jar;
}

// Removes the request's cookies the script dropped from `web.cookie`, and
// sends the ones it holds. A pair the request carried as it is now is sent
// only when it is valid; any other invalid pair is an error.
Result<void> write_cookies(const WebTextPairs& cookies, const WebRequest& request, WebResponse& response) {
    const auto jar = request_cookies(request);
    // A date one day in the past makes the client delete the cookie at once, even if its clock
    // runs some hours behind.
    const std::string expired = "; Expires=" + http_date(unix_now() - 86400);
    auto kept = [&](std::string_view name) {
        return std::any_of(cookies.begin(), cookies.end(), [&](const auto& c) { return c.first == name; });
    };
    for (const auto& [name, value] : jar) {
        // The session's own cookie is left alone here, since the router writes it from
        // exchange.session after the build.
        if (name == kWebSessionCookieName) continue;
        if (name == kWebSessionDefaultCookieName) {
            // This name is expired whether or not the script still holds it, and with Path=/,
            // because a client deletes a cookie only when the path matches too.
            response.headers.add("Set-Cookie", std::string(name) + "=; Path=/" + expired);
        } else if (!kept(name) && web_cookie_name_valid(name)) {
            // A name that is no token cannot be written into a Set-Cookie line, so such a cookie
            // is passed over and stays with the client.
            response.headers.add("Set-Cookie", std::string(name) + "=" + expired);
        }
    }
    for (const auto& pair : cookies) {
        const auto& [name, value] = pair;
        // A script cannot set a session cookie through `web.cookie`; such an entry is dropped
        // without an error.
        if (is_session_cookie_name(name)) continue;
        // The lambda names the pair, not its bindings: clang 14 cannot capture those.
        const bool as_received = std::any_of(jar.begin(), jar.end(), [&](const auto& entry) {
            return entry.first == pair.first && entry.second == pair.second;
        });
        const bool name_valid = web_cookie_name_valid(name);
        const bool value_valid = web_cookie_value_valid(value);
        if (!name_valid || !value_valid) {
            // The client already has this pair, and because the name is still held it was not
            // expired above either, so skipping it leaves the client's cookie untouched.
            if (as_received) continue;
            if (!name_valid) return fail("Invalid cookie name `" + name + "`: a cookie name must be a token");
            return fail("Invalid value for cookie `" + name +
                        "`: a cookie value may hold no space, double quote, comma, semicolon, backslash or control "
                        "character");
        }
        // Added rather than set, since each cookie needs a Set-Cookie line of its own. A valid
        // cookie is sent back even when the script did not change it.
        response.headers.add("Set-Cookie", name + "=" + value);
    }
    return {};
}

// Prefixes are compared, so parameters such as "; charset=utf-8" do not matter. An empty type
// matches none and leads to an attachment.
bool shown_inline(std::string_view type) {
    return type.starts_with("text/") || type.starts_with("image/") || type.starts_with("audio/") ||
           type.starts_with("video/") || type.starts_with("application/json") || type.starts_with("application/pdf");
}

// "inline" or "attachment" with the file name, plain where it is printable
// ASCII and in RFC 8187 form beside it where it is not.
std::string content_disposition(std::string_view name, std::string_view type) {
    std::string plain;
    bool ascii = true;
    for (unsigned char c : name) {
        // A double quote would end the quoted file name and a backslash would escape the next
        // character, so both are replaced like control and non-ASCII bytes.
        const bool printable = c >= 32 && c < 127 && c != '"' && c != '\\';
        ascii = ascii && printable;
        // Works per byte: "é.txt" in UTF-8 starts with two non-ASCII bytes and becomes "__.txt",
        // and the original name then follows in the encoded form.
        plain += printable ? static_cast<char>(c) : '_';
    }
    std::string text = std::string(shown_inline(type) ? "inline" : "attachment") + "; filename=\"" + plain + "\"";
    if (!ascii) {
        text += "; filename*=UTF-8''";
        percent_encode_append(text, name, PercentEncodeSet::Component);
    }
    return text;
}

// The file the script named, or the 404 answer when there is none.
void answer_send_file(const std::string& path, const WebSentFile& sent, const WebRequest& request,
                      WebResponse& response) {
    // A missing file overrides whatever status the script chose. The body is left empty so that
    // web_catch_errors can fill in its own 404 text.
    if (!sent.file) {
        response.status = 404;
        response.body.clear();
        return;
    }
    const std::vector<PathTextComponent> parts = path_components(path);
    // The last path component, or the whole path when there are no components. It is a view into
    // `path`, which must outlive the calls below.
    const std::string_view name = parts.empty() ? std::string_view(path) : parts.back().text;
    web_file_answer(request, WebFileAnswer{sent.file, sent.st, name, {}, kSendFileChunk, true}, response);
    // Looked up after web_file_answer so that a type set during that call is seen as well. The
    // pointer is used up before the next header is set.
    const std::string* type = response.headers.find("Content-Type");
    // A script that set this header itself keeps its own value.
    if (!response.headers.has("Content-Disposition"))
        response.headers.set("Content-Disposition", content_disposition(name, type ? *type : std::string_view()));
    if (!response.headers.has("X-Content-Type-Options")) response.headers.set("X-Content-Type-Options", "nosniff");
}

}  // namespace

bool web_cookie_name_valid(std::string_view name) noexcept { return is_token(name); }

bool web_cookie_value_valid(std::string_view value) noexcept {
    // One enclosing pair of quotes is removed before the check. An empty quoted value therefore
    // passes, while a lone quote is too short to be stripped and fails below.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::all_of(value.begin(), value.end(), [](unsigned char c) {
        // The gaps between the ranges are 0x22, 0x2C, 0x3B and 0x5C: double quote, comma,
        // semicolon and backslash. Space and control characters lie below 0x21, and non-ASCII
        // bytes above 0x7E.
        return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
               (c >= 0x5D && c <= 0x7E);
    });
}

bool web_error_is_over_limit(std::string_view text) noexcept {
    // The wording of the error texts is thus part of the contract. "Web response body size of ..."
    // matches neither prefix and is answered 500, not 413.
    return text.starts_with("Web request") || text.starts_with("Web upload");
}

void web_error_answer(WebResponse& response, std::string body, bool over_limit) {
    response.status = over_limit ? 413 : 500;
    response.headers.set("Content-Type", "text/plain; charset=utf-8");
    response.headers.set("Server", "QV");
    response.file.reset();
    // Marks the text as one to keep: web_catch_errors leaves a non-empty body alone while this
    // flag is false.
    response.error_body = false;
    response.body = std::move(body);
}

Result<void> web_response_build(WebJobResult& result, WebExchange& exchange, const WebSettings& settings) {
    WebResponse& response = exchange.response;
    const WebResponseControl& control = result.control;
    const bool sending_file = control.send_file.has_value();
    // Checked before anything is changed. A body of exactly the limit passes, and the body is
    // ignored when a file is sent.
    if (!sending_file && result.body.size() > settings.response_body_limit)
        return fail("Web response body size of " + std::to_string(result.body.size()) + " bytes exceeds the " +
                    std::to_string(settings.response_body_limit) + "-byte limit");
    response.headers.set("Server", "QV");
    if (!sending_file) response.headers.set("Content-Type", "text/html; charset=utf-8");
    // Runs after the defaults, so a script may replace Server and Content-Type. A repeated name
    // keeps its last value.
    for (const auto& [name, value] : control.headers) {
        if (!is_token(name)) return fail("Invalid response header `" + name + "`: invalid HTTP header name");
        if (!web_header_value_valid(value))
            return fail("Invalid value for response header `" + name + "`: failed to parse header value");
        response.headers.set(name, value);
    }
    if (control.status_set) {
        if (control.status_code < 100 || control.status_code > 999)
            return fail("Invalid HTTP status code `" + std::to_string(control.status_code) + "`: invalid status code");
        response.status = control.status_code;
    }
    if (control.redirect_url) {
        // Comes after the script's status and headers, so a redirect wins over both a chosen
        // status and a Location header.
        response.status = 302;
        if (!web_header_value_valid(*control.redirect_url))
            return fail("Invalid redirect URL `" + *control.redirect_url + "`: failed to parse header value");
        response.headers.set("Location", *control.redirect_url);
    }
    if (result.cookies) {
        if (auto written = write_cookies(*result.cookies, exchange.request, response); !written) return written;
    }
    WebSession session = web_session_new();
    std::string entry;
    // The session's JSON text is stored as one quoted JSON string: {"a":1} becomes "{\"a\":1}".
    json_append_quoted(entry, result.session_json);
    session.insert(std::string(kWebSessionJsonEntry), std::move(entry));
    // Said now: a client drops a cookie it cannot keep, and the next request
    // would find the session empty without a word.
    if (const std::size_t bytes = web_session_cookie_bytes(session, unix_now()); bytes > kWebSessionCookieLimit)
        return fail("The session cookie would take " + std::to_string(bytes) + " bytes, more than the " +
                    std::to_string(kWebSessionCookieLimit) +
                    " a client keeps: keep ids and small values in `web.session`, the rest on the server");
    // Replaces the session the router loaded. A failure before this point leaves the loaded one in
    // place.
    exchange.session = std::move(session);

    // Must precede answer_send_file, which sees just the missing file and would answer 404 instead
    // of reporting the error.
    if (sending_file && !result.sent_file.error.empty()) return fail(result.sent_file.error);
    if (sending_file) answer_send_file(*control.send_file, result.sent_file, exchange.request, response);
    else response.body = std::move(result.body);
    return {};
}

}  // namespace qv
