/*
 * Turns a received request into the plain record its script will see. The head is checked against
 * the limits before anything is copied; then the path, headers, cookies and session are put into
 * the record, and the body is read only when it is a form. The result goes to `done`, either at
 * once or from the last callback of the body read. Multipart bodies are parsed as they arrive,
 * while url-encoded ones are only collected, to be split later by web_request_form_fields. What
 * the callbacks need is copied or shared into them, since they may run after web_request_read has
 * returned.
 */
#include "net/web/web_request_read.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "net/web/web_form.h"
#include "net/web/web_multipart.h"
#include "vm/methods_string_json.h"

namespace qv {
namespace {

std::string_view trim_white(std::string_view s) {
    constexpr std::string_view kWhite = " \t\r\n\f\v";
    const std::size_t first = s.find_first_not_of(kWhite);
    // Text that is all white has no first character to cut from, and `substr` at npos would throw.
    if (first == std::string_view::npos) return {};
    // For " 12 " the first kept index is 1 and the last is 2, so 2 - 1 + 1 = 2 characters remain.
    return s.substr(first, s.find_last_not_of(kWhite) - first + 1);
}

// Changes ASCII letters only, whatever the locale; other bytes stay as they are.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// White space around the digits, one leading "+" and leading zeros are accepted: " +05 " reads as
// 5. Empty text, "-1", "++5" and "1 2" give nullopt, as does a number beyond 64 bits.
std::optional<std::uint64_t> read_length(std::string_view text) {
    text = trim_white(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so `n` cannot wrap. With n = 1844674407370955161 the digit 5
        // still fits and gives exactly the maximum, while 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

// The message names both causes because a failed read and an exceeded body limit arrive as the
// same kind of error; the reason tells which it was.
std::string parsing_failed(const WebSettings& settings, std::string_view reason) {
    return "Web request body parsing failed or exceeded the " + std::to_string(settings.request_body_limit) +
           "-byte limit: " + std::string(reason);
}

std::string address_text(const std::optional<SocketAddress>& address) {
    return address ? "socket://" + address->text() : std::string("unknown");
}

// The JSON text a session carries for the script: its entry must be one
// JSON string.
std::optional<std::string> session_json_of(const std::optional<WebSession>& session) {
    // The entry is JSON wrapped in a JSON string, so one decoding yields the inner text, which the
    // job decodes again for `web.session`. A missing session, a missing entry or an entry of
    // another kind gives nullopt.
    if (!session) return std::nullopt;
    const std::string* entry = session->get(kWebSessionJsonEntry);
    if (!entry) return std::nullopt;
    std::optional<Value> decoded = json_text_to_value(*entry);
    if (!decoded || !decoded->is(ValueKind::String)) return std::nullopt;
    return std::string(decoded->text());
}

// Reads an url-encoded body whole; its fields are read off the network
// thread (web_request_form_fields).
void read_urlencoded(const std::shared_ptr<WebExchange>& exchange, const WebSettings& settings,
                     std::shared_ptr<WebRequestData> data, WebReadDone done) {
    // Both callbacks hold the text, one to fill it and one to take it, so it outlives this
    // function.
    auto body = std::make_shared<std::string>();
    exchange->read_body(
        settings.request_body_limit,
        [body](std::string_view piece) -> Result<void> {
            body->append(piece);
            return {};
        },
        [body, data, settings, done = std::move(done)](Result<void> outcome) {
            // On failure the bytes collected so far are dropped and the record is not handed over.
            if (!outcome) return done(fail(parsing_failed(settings, outcome.error())));
            data->form_body = std::move(*body);
            done(std::move(*data));
        });
}

// Reads a multipart body as it arrives: fields in memory, files to their
// temporary files.
void read_multipart(const std::shared_ptr<WebExchange>& exchange, const SiteState& site,
                    const WebSettings& settings, std::string_view content_type,
                    std::shared_ptr<WebRequestData> data, WebReadDone done) {
    auto boundary = web_multipart_boundary(content_type);
    if (!boundary) return done(fail(parsing_failed(settings, boundary.error())));
    // The parser keeps a reference to its receiver, so the two share one heap object that stays in
    // place until the last callback lets go of it.
    struct Reading {
        Reading(std::string_view b, std::string folder, const WebFormLimits& limits)
            : receiver(std::move(folder), limits), parser(b, receiver) {}
        // Must stay declared before the parser: members are built in this order, and the parser's
        // constructor is given the receiver.
        WebFormReceiver receiver;
        WebMultipartParser parser;
    };
    const WebFormLimits limits{settings.upload_file_limit, settings.form_field_limit, settings.upload_count_limit};
    auto reading = std::make_shared<Reading>(boundary.value(), site.upload_temp, limits);
    exchange->read_body(
        settings.request_body_limit,
        [reading](std::string_view piece) { return reading->parser.feed(piece); },
        [reading, data, settings, done = std::move(done)](Result<void> outcome) {
            // Only a body that was read without error is asked whether it closed its last part.
            if (outcome) outcome = reading->parser.finish();
            // Looked at before the outcome: a receiver's error also comes back through the parser,
            // and would otherwise be wrapped in the general parsing message and not reported in
            // its own words.
            if (const auto& limit = reading->receiver.limit_error()) return done(fail(*limit));
            if (!outcome) return done(fail(parsing_failed(settings, outcome.error())));
            data->fields = reading->receiver.fields();
            data->files = std::move(reading->receiver.files());
            // The record takes a share in the temporary files, so they remain after the receiver
            // is gone.
            data->temps = reading->receiver.temps();
            done(std::move(*data));
        });
}

}  // namespace

bool web_header_text_visible(std::string_view value) noexcept {
    return std::all_of(value.begin(), value.end(),
                       [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

std::optional<std::string> web_content_length_error(std::string_view value) {
    // Checked first so that the message below quotes the value only when it is visible ASCII or
    // tabs. An empty value passes here and is refused as not an integer.
    if (!web_header_text_visible(value)) return std::string("Web request Content-Length is not valid text");
    if (!read_length(value)) return "Web request Content-Length `" + std::string(value) + "` is not a valid integer";
    return std::nullopt;
}

Result<void> web_request_check_head(const WebRequest& request, const WebSettings& settings) {
    const auto& lines = request.headers.lines();
    const std::uint64_t count = lines.size();
    if (count > settings.header_count_limit)
        return fail("Web request header count of " + std::to_string(count) + " exceeds the limit of " +
                    std::to_string(settings.header_count_limit));
    std::uint64_t bytes = 0;
    for (const auto& [name, value] : lines) {
        // Only the name and value count, not the separator or line end: "host" with "a.b" adds 4 +
        // 3 = 7 bytes.
        const std::uint64_t line = name.size() + value.size();
        // The sum stops at the maximum, as a wrapped one could look small and pass the limit.
        bytes = bytes > std::numeric_limits<std::uint64_t>::max() - line ? std::numeric_limits<std::uint64_t>::max()
                                                                       : bytes + line;
    }
    if (bytes > settings.header_bytes_limit)
        return fail("Web request headers have a total size of " + std::to_string(bytes) + " bytes, exceeding the " +
                    std::to_string(settings.header_bytes_limit) + "-byte limit");
    // A body declared too large is refused before any of it is read. Without this header the same
    // limit is still given to the body read.
    if (const std::string* length = request.headers.find("content-length")) {
        if (auto error = web_content_length_error(*length)) return fail(std::move(*error));
        // Reading the optional is sound because the check above has just refused every text that
        // read_length cannot read.
        const std::uint64_t declared = *read_length(*length);
        if (declared > settings.request_body_limit)
            return fail("Web request body size of " + std::to_string(declared) + " bytes exceeds the " +
                        std::to_string(settings.request_body_limit) + "-byte limit");
    }
    return {};
}

WebFormKind web_form_kind(const WebRequest& request) {
    const std::string* type = request.headers.find("content-type");
    if (!type || !web_header_text_visible(*type)) return WebFormKind::None;
    // Parameters are cut off and case is ignored: "Multipart/Form-Data; boundary=x" compares as
    // "multipart/form-data". Without a ";" `find` gives npos and the whole value is taken.
    const std::string essence = lower(trim_white(std::string_view(*type).substr(0, type->find(';'))));
    if (essence == "application/x-www-form-urlencoded") return WebFormKind::UrlEncoded;
    if (essence == "multipart/form-data") return WebFormKind::Multipart;
    return WebFormKind::None;
}

WebRequestData web_request_data_base(const WebRequest& request, const std::optional<WebSession>& session) {
    WebRequestData data;
    data.method = request.method;
    std::string_view path = request.path;
    while (path.starts_with('/')) path.remove_prefix(1);
    data.url = std::string(path);
    data.query = request.query;
    for (const auto& [name, value] : request.headers.lines()) {
        // Several cookie headers add to one list, in the order they came.
        if (name != "cookie") continue;
        for (const auto& [cookie, text] : web_cookie_pairs(value))
            if (!is_session_cookie_name(cookie)) data.cookies.emplace_back(std::string(cookie), std::string(text));
    }
    data.session_json = session_json_of(session);
    data.method_text = request.method;
    data.version = request.version;
    data.scheme = request.scheme;
    // One pair for each header line, repeats included, so the order and number of lines are kept.
    data.headers.reserve(request.headers.lines().size());
    for (const auto& [name, value] : request.headers.lines())
        data.headers.emplace_back(name, web_header_text_visible(value) ? value : std::string());
    data.local_addr = address_text(request.local);
    data.remote_addr = address_text(request.remote);
    // Address and port are set together or not at all.
    if (request.remote) {
        data.ip = request.remote->ip_text();
        data.port = request.remote->port();
    }
    return data;
}

Result<void> web_request_form_fields(WebRequestData& data, const WebSettings& settings) {
    // Nothing to split: there was no url-encoded body, or it was empty. Fields already read from a
    // multipart body are left alone.
    if (data.form_body.empty()) return {};
    auto fields = web_urlencoded_fields(data.form_body, settings.form_field_limit);
    // Swapping with a fresh string gives the memory back at once, where `clear` may keep it. It is
    // done before the result is checked, so a failure frees the body too.
    std::string().swap(data.form_body);
    if (!fields) return fail(std::move(fields).error());
    data.fields = std::move(fields).value();
    return {};
}

void web_request_read(const std::shared_ptr<WebExchange>& exchange, const SiteState& site,
                      const WebSettings& settings, WebReadDone done) {
    const WebRequest& request = exchange->request;
    if (auto head = web_request_check_head(request, settings); !head) return done(fail(std::move(head).error()));
    const WebFormKind kind = web_form_kind(request);
    WebRequestData base = web_request_data_base(request, exchange->session);
    // Any other content type ends here: the body is not read, and the script gets no fields or
    // files.
    if (kind == WebFormKind::None) return done(std::move(base));
    // Shared because the body callbacks fill the record and then pass it on.
    auto data = std::make_shared<WebRequestData>(std::move(base));
    if (kind == WebFormKind::UrlEncoded) return read_urlencoded(exchange, settings, std::move(data), std::move(done));
    // The header must be present here, since web_form_kind answers Multipart only after finding
    // it. Its text is used just for the boundary, before any callback is set up.
    read_multipart(exchange, site, settings, *request.headers.find("content-type"), std::move(data), std::move(done));
}

}  // namespace qv
