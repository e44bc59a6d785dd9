// The transfer itself, with libcurl on an easy handle of the client.
#include "net/http_client/http_client_request.h"

#include <curl/curl.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <new>

#include "lang/ascii_case.h"
#include "libs/url/url_parser.h"
#include "net/http_client/http_body_text.h"
#include "net/http_client/http_client_pool.h"
#include "net/http_client/http_mime.h"
#include "net/http_client/http_url_text.h"
#include "net/http_client/reqwest_json.h"
#include "platform/os_error.h"

namespace qv {
namespace {

// The token rule of HTTP, used for methods and header names: letters, digits and fifteen marks.
// OR-ing 0x20 folds capitals, as A (0x41) becomes a (0x61). Empty text, spaces, colons and line
// breaks fail, so a name cannot spill into another header line.
bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Visible ASCII, space and tab pass. answer_headers applies it to received values; it is stricter
// than is_header_value, which lets bytes from 0x80 up through.
bool is_printable_header_value(std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
    }
    return true;
}

bool has_header(const TextPairs& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (ascii_equals_ignoring_case(key, name)) return true;
    return false;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

// Appending returns the head of the list, which is the pointer already held once the list has an
// element. It is released before the reset, or the reset would free the list it has just been
// given. On failure the old list stays owned and intact.
Result<void> slist_add(Slist& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return fail(std::string("out of memory"));
    (void)list.release();
    list.reset(grown);
    return {};
}

// What the callbacks of one transfer share. With a sink the body goes
// there as it arrives; without one it is kept whole in `body`.
struct Transfer {
    const IoCancellation* cancel = nullptr;
    CURL* handle = nullptr;
    HttpBodySink* sink = nullptr;
    std::string body;
    bool body_started = false;
    // Keeps the sink from being told the head twice; run_following clears it before the next hop.
    bool head_given = false;
    bool out_of_memory = false;
    bool follows_itself = false;  // the same-origin rule: a redirect's body is not the answer
    bool library_follows = false;  // the library follows redirects itself
    bool location_seen = false;    // in the head being read
    std::optional<std::string> sink_stop;  // the text the sink stopped the transfer with
};

// The target of the answer on `handle` when it is a redirect.
std::optional<std::string> redirect_target(CURL* handle) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 300 || status > 399) return std::nullopt;
    // The library resolves Location to an absolute URL and owns the text, so it is copied before
    // the handle is used again.
    char* location = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) return std::nullopt;
    return std::string(location);
}

// The final answer's status and announced length, told to the sink once.
Result<void> give_head(Transfer& t) {
    // Set before the sink is called, so a sink that refuses the head is not asked again.
    t.head_given = true;
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // The library reports -1 when the length is unknown; that becomes no length, while 0 is passed
    // on as a known length.
    return t.sink->head(status, length < 0 ? std::nullopt : std::optional<std::uint64_t>(length));
}

// Receives body bytes from the library. A return value other than the number of bytes offered
// makes it abort with a write error, so the real reason is left in sink_stop or out_of_memory for
// run_transfer to find. Lack of memory is caught here because an exception must not unwind through
// the library's C frames.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->follows_itself && redirect_target(t->handle)) return n;
    try {
        if (t->sink) {
            Result<void> taken = t->head_given ? Result<void>() : give_head(*t);
            if (taken) taken = t->sink->chunk(std::string_view(data, n));
            if (!taken) {
                t->sink_stop = std::move(taken).error();
                return 0;
            }
        } else {
            t->body.append(data, n);
        }
    } catch (const std::bad_alloc&) {
        t->out_of_memory = true;
        return 0;
    }
    t->body_started = true;
    return n;
}

// A sink hears of the answer as soon as its head has ended, before any of
// its body: a slow body must not hold back the status. Heads of interim
// answers and of redirects that are followed are not the answer's.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (!t->sink || t->head_given) return n;
    // One transfer can bring several heads, interim ones and followed redirects; a status line
    // starts a new head and forgets the Location of the last.
    if (line.starts_with("HTTP/")) t->location_seen = false;
    constexpr std::string_view kLocation = "location:";
    if (line.size() >= kLocation.size()) {
        bool location = true;
        for (std::size_t i = 0; i < kLocation.size(); ++i)
            location = location && ascii_lower(line[i]) == kLocation[i];
        t->location_seen = t->location_seen || location;
    }
    if (line != "\r\n" && line != "\n") return n;
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;
    // The statuses whose Location is followed (by the library or by us).
    const bool followed = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // With redirects followed, a 302 with Location is skipped and the 200 after it is told; a 302
    // without Location, or a 304, is told as the answer itself.
    if ((t->follows_itself || t->library_follows) && followed && t->location_seen) return n;
    try {
        if (auto taken = give_head(*t); !taken) {
            t->sink_stop = std::move(taken).error();
            return 0;
        }
    } catch (const std::bad_alloc&) {
        t->out_of_memory = true;
        return 0;
    }
    return n;
}

// A non-zero return aborts the transfer. run_transfer checks the same flag afterwards and reports
// the abort as a timeout. The library calls this about once a second even when no data moves, so a
// stalled transfer can be cancelled too.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->cancel->cancelled() ? 1 : 0;
}

// Reads in 64 KiB steps, and a short read means end or error. A file of 65536 bytes takes two
// reads, the second returning 0.
Result<std::string> read_whole_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return fail(os_error_text(errno));
    std::string data;
    char buffer[65536];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
        data.append(buffer, n);
        if (n < sizeof buffer) break;
    }
    // Saved before fclose, which may change errno.
    const int error = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (error) return fail(os_error_text(error));
    return data;
}

std::string last_path_component(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Builds the form the library sends as multipart/form-data, in the order of the parts. The library
// copies names, data, file names and types, so the local strings may go after each step. Files are
// read whole before the request starts, and the first failure frees what was built, since Mime
// owns it. Errors here are complete messages, which run_transfer passes on as Whole.
Result<Mime> multipart_body(CURL* handle, const MultipartParts& parts) {
    Mime mime(curl_mime_init(handle));
    if (!mime) return fail(std::string("out of memory"));
    for (const auto& [name, part] : parts) {
        curl_mimepart* p = curl_mime_addpart(mime.get());
        if (!p) return fail(std::string("out of memory"));
        curl_mime_name(p, name.c_str());
        if (const auto* text = std::get_if<std::string>(&part)) {
            curl_mime_data(p, text->data(), text->size());
            continue;
        }
        const auto& file = std::get<MultipartFile>(part);
        auto data = read_whole_file(file.path);
        if (!data) return fail("failed to read multipart file `" + file.path + "`: " + data.error());
        std::string type;
        if (file.mime) {
            auto parsed = parse_mime_type(*file.mime);
            if (!parsed) return fail("Invalid multipart MIME type `" + *file.mime + "`: " + parsed.error());
            type = *file.mime;
        } else {
            type = std::string(mime_type_for_path(file.path));
        }
        curl_mime_data(p, data.value().data(), data.value().size());
        curl_mime_filename(p, file.file_name ? file.file_name->c_str() : last_path_component(file.path).c_str());
        curl_mime_type(p, type.c_str());
    }
    return mime;
}

std::string form_body(const TextPairs& fields) {
    return form_urlencoded_serialize(FormPairs(fields.begin(), fields.end()));
}

// The answer's headers: lower-case names in first-seen order, each with
// the last value given for it.
TextPairs answer_headers(CURL* handle) {
    TextPairs headers;
    curl_header* previous = nullptr;
    // The -1 picks the last request of a redirect chain, so headers of earlier redirects are left
    // out. The texts belong to the handle and are copied.
    while (curl_header* h = curl_easy_nextheader(handle, CURLH_HEADER, -1, previous)) {
        previous = h;
        std::string name(h->name);
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // A value with bytes outside printable ASCII, such as UTF-8 letters, becomes empty, but
        // its name stays in the list.
        std::string value = is_printable_header_value(h->value) ? std::string(h->value) : std::string();
        bool found = false;
        for (auto& [key, old] : headers) {
            // Two set-cookie lines with a=1 and b=2 leave one pair holding b=2, at the place of
            // the first.
            if (key == name) {
                old = std::move(value);
                found = true;
                break;
            }
        }
        if (!found) headers.emplace_back(std::move(name), std::move(value));
    }
    return headers;
}

void set_redirects(CURL* handle, const RedirectPolicy& policy) {
    using Kind = RedirectPolicy::Kind;
    // Same-origin redirects are followed by `run_following`, not the library.
    if (policy.kind == Kind::None || policy.kind == Kind::SameOrigin) {
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        return;
    }
    const std::uint64_t limit = policy.kind == Kind::Default ? RedirectPolicy::kDefaultLimit : policy.limit;
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    // The option takes a long, which is 32 bits on some platforms. Larger limits are cut to its
    // maximum instead of wrapping negative, where -1 would mean no limit.
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, limit > LONG_MAX ? LONG_MAX : static_cast<long>(limit));
}

void set_proxy(CURL* handle, const HttpClient& client) {
    const auto& proxy = client.proxy();
    // Without a proxy in the key the library still follows its proxy environment variables.
    if (!proxy) return;
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy->url.c_str());
    // The proxy serves every target, whatever NO_PROXY says.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
    // Credentials travel apart from the URL and already decoded, so a colon or at sign in a
    // password needs no escaping.
    if (!proxy->username.empty()) curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, proxy->username.c_str());
    if (!proxy->password.empty()) curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
}

std::string timeout_message(std::uint64_t limit_ms) {
    return "Asynchronous I/O task execution exceeded " + std::to_string(limit_ms) + " milliseconds";
}

// Gives the handle back to its client however the transfer ends.
struct HandleLease {
    HttpClient& client;
    CURL* handle;
    ~HandleLease() { client.give_back(handle); }
};

// How a transfer failed: the stage tells the callers' messages apart.
struct TransferFault {
    enum class Kind : std::uint8_t { Whole, Send, Read, Sink, TimedOut };
    Kind kind;
    std::string text;  // Whole: the message itself; otherwise the reason
};

Unexpected<TransferFault> fault(TransferFault::Kind kind, std::string text) {
    return fail(TransferFault{kind, std::move(text)});
}

// Sets up and performs the request on the handle `h`; the answer stays on
// the handle (status, headers) and in `transfer` (the body or the sink's).
Result<void, TransferFault> run_transfer(const HttpRequestPlan& plan, HttpClient& client, CURL* h,
                                         const std::string& url, Transfer& transfer) {
    using Kind = TransferFault::Kind;
    // Zeroed first, so an empty buffer after a failure means the library wrote no details and the
    // generic text for the code is used.
    char error_text[CURL_ERROR_SIZE] = {0};
    transfer.handle = h;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Signals are process-wide; without this the library may use them for name lookup timeouts,
    // which breaks programs with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Only HTTP: a script's URL must not reach files or other protocols.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, plan.limit_ms > LONG_MAX ? LONG_MAX : static_cast<long>(plan.limit_ms));
    if (client.share()) curl_easy_setopt(h, CURLOPT_SHARE, client.share());
    if (client.key().cookie_store) curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    set_redirects(h, client.key().redirect);
    set_proxy(h, client);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // The progress callback runs only while NOPROGRESS is off; without this line a cancellation
    // would go unnoticed.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    Slist headers;
    for (const auto& [name, value] : plan.headers) {
        // Name and value are checked before the line is put together: a line break in either would
        // split one header into several.
        if (!is_token(name))
            return fault(Kind::Send, "invalid HTTP header name `" + escape_control_characters(name) + "`");
        if (!is_header_value(value)) return fault(Kind::Send, "invalid HTTP header value for `" + name + "`");
        // The client frames every body itself (a length, or none at all):
        // a second framing would let the body run on into what the server
        // reads as the next request on the same connection.
        if (ascii_equals_ignoring_case(name, "Content-Length") || ascii_equals_ignoring_case(name, "Transfer-Encoding"))
            return fault(Kind::Send,
                         "the `" + name + "` header is set by the HTTP client from the body, not by a script");
        // "Name;" is the library's way to send a header with an empty value.
        if (auto added = slist_add(headers, value.empty() ? name + ";" : name + ": " + value); !added)
            return fault(Kind::Send, added.error());
    }

    using BodyKind = HttpRequestPlan::BodyKind;
    // The library keeps pointers to the payload, the multipart form and the header list without
    // copying them, so these locals must live until curl_easy_perform returns.
    std::string payload;
    Mime mime;
    const bool has_content_type = has_header(plan.headers, "Content-Type");
    switch (plan.body_kind) {
        case BodyKind::None: break;
        case BodyKind::Text: payload = plan.body.value(); break;
        case BodyKind::Json:
            if (!plan.body) return fault(Kind::Send, plan.body.error());
            payload = plan.body.value();
            break;
        case BodyKind::Form: payload = form_body(plan.form); break;
        case BodyKind::Multipart: {
            auto built = multipart_body(h, plan.parts);
            if (!built) return fault(Kind::Whole, std::move(built).error());
            mime = std::move(built.value());
            break;
        }
    }
    // A type given in the plan wins. Multipart gets none here, because the library writes that
    // header itself with the boundary it chose.
    if (!has_content_type) {
        const char* type = nullptr;
        if (plan.body_kind == BodyKind::Json) type = "Content-Type: application/json";
        else if (plan.body_kind == BodyKind::Form) type = "Content-Type: application/x-www-form-urlencoded";
        // A text body goes without a type: take away the one the library adds.
        else if (plan.body_kind == BodyKind::Text) type = "Content-Type:";
        if (type)
            if (auto added = slist_add(headers, type); !added) return fault(Kind::Send, added.error());
    }
    // A name with nothing after the colon removes the library's own header. Without this it may
    // send Expect: 100-continue for larger bodies and wait for an answer before the body.
    if (plan.body_kind != BodyKind::None && !has_header(plan.headers, "Expect"))
        if (auto added = slist_add(headers, "Expect:"); !added) return fault(Kind::Send, added.error());

    if (mime) {
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
        // MIMEPOST and POSTFIELDS make the request a POST; for PUT or PATCH the custom word
        // replaces the method and the body handling stays.
        if (plan.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, plan.method.c_str());
    } else if (plan.body_kind != BodyKind::None) {
        // The size comes from the string, so zero bytes in the body do not cut it short and an
        // empty body is sent with length 0.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
        if (plan.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, plan.method.c_str());
    } else if (plan.method == "HEAD") {
        // Tells the library to expect no body; with only the word HEAD it would wait for the bytes
        // that Content-Length announces.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (plan.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, plan.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = curl_easy_perform(h);
    // The error buffer lives in this frame: the handle must not keep it.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK) {
        // Checked first: a sink that stops the transfer shows up as a write error, which would
        // otherwise be reported as a read failure.
        if (transfer.sink_stop) return fault(Kind::Sink, std::move(*transfer.sink_stop));
        // Both the library's limit and a cancelled flag end here with the same message, naming the
        // plan's limit.
        if (code == CURLE_OPERATION_TIMEDOUT || (code == CURLE_ABORTED_BY_CALLBACK && transfer.cancel->cancelled()))
            return fault(Kind::TimedOut, timeout_message(plan.limit_ms));
        std::string reason = transfer.out_of_memory ? std::string("out of memory")
                             : error_text[0]        ? std::string(error_text)
                                                    : std::string(curl_easy_strerror(code));
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
        // Decides which message the caller builds. A refused connection is Send, while one reset
        // after the first body bytes is Read; too many redirects stays Send even if body bytes
        // came.
        const bool reading_body = code == CURLE_PARTIAL_FILE || code == CURLE_WRITE_ERROR ||
                                  (transfer.body_started && code != CURLE_TOO_MANY_REDIRECTS);
        return fault(reading_body ? Kind::Read : Kind::Send, std::move(reason));
    }
    return {};
}

// An http or https URL's origin; none for anything else.
std::optional<std::string> http_origin(const std::string& url) {
    auto parsed = url_parse(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
    return parsed->origin().serialize();
}

// `run_transfer`, and under the same-origin rule again for each redirect
// whose target keeps the first request's origin; one that leaves it fails.
Result<void, TransferFault> run_following(const HttpRequestPlan& plan, HttpClient& client, CURL* h,
                                          const std::string& url, Transfer& transfer) {
    using Kind = TransferFault::Kind;
    const RedirectPolicy::Kind redirects = client.key().redirect.kind;
    // At most one of the two flags is set: either the loop below repeats the transfer or the
    // library follows by itself. With None both stay off and a redirect is the answer.
    transfer.follows_itself = redirects == RedirectPolicy::Kind::SameOrigin;
    transfer.library_follows = redirects != RedirectPolicy::Kind::SameOrigin && redirects != RedirectPolicy::Kind::None;
    // Taken from the first URL and compared at each hop, so a chain cannot drift away step by
    // step.
    const auto origin = http_origin(url);
    std::string current = url;
    for (std::uint64_t followed = 0;; ++followed) {
        auto done = run_transfer(plan, client, h, current, transfer);
        if (!done || !transfer.follows_itself) return done;
        const auto target = redirect_target(h);
        if (!target) return done;
        // Tested before the next hop: if the limit were 10, ten redirects would be followed and
        // the eleventh would end the loop with an error.
        if (followed == RedirectPolicy::kDefaultLimit)
            return fault(Kind::Send, "Maximum (" + std::to_string(followed) + ") redirects followed");
        if (!origin || http_origin(*target) != origin)
            return fault(Kind::Send, "redirect to `" + redact_url_credentials(*target) + "` leaves the origin `" +
                                         origin.value_or(std::string("null")) + "`");
        // The next hop fills the same Transfer, so what the redirect left in it must not become
        // part of the answer.
        transfer.body.clear();
        transfer.body_started = false;
        transfer.head_given = false;
        current = *target;
    }
}

Result<HttpAnswer> perform(const HttpRequestPlan& plan, HttpClient& client, const std::string& url,
                           const IoCancellation& cancel) {
    using Kind = TransferFault::Kind;
    // The lease lasts until this function returns, so the status and headers can still be read
    // from the handle after the transfer.
    HandleLease lease{client, static_cast<CURL*>(client.take_handle())};
    CURL* h = lease.handle;
    Transfer transfer;
    transfer.cancel = &cancel;
    auto done = h ? run_following(plan, client, h, url, transfer)
                  : Result<void, TransferFault>(fault(Kind::Send, "the transfer handle could not be made"));
    if (!done) {
        TransferFault& f = done.error();
        switch (f.kind) {
            // The text names the first URL, even if a later hop failed, with its credentials
            // redacted.
            case Kind::Send: return fail("HTTP request `" + redact_url_credentials(url) + "` failed: " + f.text);
            case Kind::Read: return fail("failed to read HTTP response: " + f.text);
            default: return fail(std::move(f.text));
        }
    }

    HttpAnswer answer;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    answer.status = status;
    answer.headers = answer_headers(h);
    std::string charset;
    for (const auto& [name, value] : answer.headers)
        if (name == "content-type") charset = content_type_charset(value).value_or(std::string());
    answer.body = decode_body_text(transfer.body, charset);
    return answer;
}

}  // namespace

// Refuses control characters except tab, and DEL. Bytes from 0x80 up pass, so UTF-8 values can be
// sent, while CR (0x0D) and LF (0x0A) cannot end the line early.
bool is_header_value(std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// Does no network work and rejects nothing: bad names, URLs or JSON come to light when the request
// is made.
HttpRequestPlan http_request_plan(const RequestSpec& spec) {
    using BodyKind = HttpRequestPlan::BodyKind;
    HttpRequestPlan plan;
    plan.url = spec.url;
    plan.method = spec.method;
    plan.headers = spec.headers;
    plan.query = spec.query;
    plan.key = HttpClientKey{spec.proxy, spec.cookie_store, spec.redirect};
    plan.limit_ms = spec.timeout_ms.value_or(30000);
    if (const auto* text = std::get_if<TextBody>(&spec.body)) {
        plan.body_kind = BodyKind::Text;
        plan.body = text->text;
    } else if (const auto* json = std::get_if<JsonBody>(&spec.body)) {
        plan.body_kind = BodyKind::Json;
        // A conversion error is kept in place of the body, so planning still succeeds and
        // run_transfer reports it as a failed send.
        try {
            plan.body = reqwest_value_to_json(json->value);
        } catch (const std::exception& e) {
            plan.body = fail(std::string(e.what()));
        }
    } else if (const auto* form = std::get_if<FormBody>(&spec.body)) {
        plan.body_kind = BodyKind::Form;
        plan.form = form->fields;
    } else if (const auto* multipart = std::get_if<MultipartBody>(&spec.body)) {
        plan.body_kind = BodyKind::Multipart;
        plan.parts = multipart->parts;
    }
    return plan;
}

// Acquires the client first, so a bad proxy is reported before a bad method or URL. The shared
// pointer keeps the client alive through perform even if the pool drops its entry meanwhile.
Result<HttpAnswer> http_client_request(const HttpRequestPlan& plan, const IoCancellation& cancel) {
    auto client = http_client_acquire(plan.key);
    if (!client) return fail(std::move(client).error());
    if (!is_token(plan.method))
        return fail("Invalid HTTP method `" + escape_control_characters(plan.method) + "`: invalid HTTP method");
    auto url = request_url_with_query(plan.url, plan.query);
    if (!url) return fail(std::move(url).error());
    return perform(plan, *client.value(), url.value(), cancel);
}

// Like http_client_request, but with a client the caller already holds and must keep alive, and
// with the body going to the sink piece by piece. The answer's head reaches the sink first; a
// failure comes back with the stage at which it happened.
Result<void, HttpStreamFailure> http_client_stream(HttpClient& client, const HttpRequestPlan& plan,
                                                   const IoCancellation& cancel, HttpBodySink& sink) {
    using Kind = TransferFault::Kind;
    using Stage = HttpStreamFailure::Stage;
    auto url = request_url_with_query(plan.url, plan.query);
    if (!url) return fail(HttpStreamFailure{Stage::Send, std::move(url).error()});
    HandleLease lease{client, static_cast<CURL*>(client.take_handle())};
    if (!lease.handle) return fail(HttpStreamFailure{Stage::Send, "the transfer handle could not be made"});
    Transfer transfer;
    transfer.cancel = &cancel;
    transfer.sink = &sink;
    auto done = run_following(plan, client, lease.handle, url.value(), transfer);
    if (!done) {
        TransferFault& f = done.error();
        const Stage stage = f.kind == Kind::Read       ? Stage::Read
                            : f.kind == Kind::Sink     ? Stage::Sink
                            : f.kind == Kind::TimedOut ? Stage::TimedOut
                                                       : Stage::Send;
        return fail(HttpStreamFailure{stage, std::move(f.text)});
    }
    // An empty body never reached the sink.
    if (!transfer.head_given)
        if (auto taken = give_head(transfer); !taken) return fail(HttpStreamFailure{Stage::Sink, taken.error()});
    return {};
}

}  // namespace qv
