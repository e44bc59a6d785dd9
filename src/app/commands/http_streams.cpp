/*
 * Runs HTTP requests in the background and reports their progress to a page as numbered events.
 * Starting one checks the options, registers the request id under the state lock and launches a
 * detached thread that performs the transfer. The registration is what permits events: each is
 * numbered and sent while the entry exists, and whoever removes the entry sends the last one.
 * Finishing, failing and cancelling therefore compete for that entry, and only one of them ends
 * the stream.
 */
#include "app/commands/http_streams.h"

#include <array>
#include <new>
#include <system_error>
#include <thread>

#include <boost/json.hpp>

#include "app/commands/command_support.h"
#include "app/commands/credentials.h"
#include "app/commands/record_arg.h"
#include "lang/ascii_case.h"
#include "lang/value_text.h"
#include "lang/white_space.h"
#include "libs/url/url_parser.h"
#include "net/http_client/http_client.h"
#include "net/http_client/http_client_request.h"
#include "platform/protection/secret_bytes.h"
#include "runtime/tls_provider.h"

namespace qv {

namespace {

// The names decode_http_stream_options reads; a new option has to be added in both places, and the
// array size changed with it.
constexpr std::array<std::string_view, 8> kOptionFields = {
    "request_id", "url", "method", "headers", "body", "credential_id", "timeout_ms", "max_response_bytes"};
constexpr std::size_t kHeaderLimit = 32;
constexpr std::size_t kHeaderNameLimit = 128;
constexpr std::size_t kHeaderValueLimit = 8192;
constexpr std::size_t kBodyLimit = 4194304;
// Only the first reservation; the body may grow up to the request's own limit.
constexpr std::size_t kBodyBufferStart = 16384;

bool holds_line_break(std::string_view text) {
    return text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos;
}

// Response bytes need not be UTF-8, but the event's JSON text must be.
std::string lossy_text(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    append_utf8_lossy(text, bytes);
    return text;
}

// `kind` is a view, so events are built with string literals for it. `received` counts raw
// response bytes, not the length of `data`.
struct StreamEvent {
    std::string_view kind;
    std::uint16_t status = 0;
    std::string data;
    std::string message;
    std::uint64_t received = 0;
};

// The payload without its sequence number, which is only known under the
// lock: the members after it, serialised here, outside.
struct PayloadParts {
    std::string head;  // {"request_id":...,"sequence":
    std::string tail;  // ,"kind":...}
};

// For id "a" and sequence 3 the joined text is {"request_id":"a","sequence":3,"kind":...}. The id
// is serialised as a JSON string, so quotes in it are escaped.
PayloadParts payload_parts(std::string_view request_id, const StreamEvent& event) {
    boost::json::object rest;
    rest["kind"] = event.kind;
    rest["status"] = event.status;
    rest["data"] = event.data;
    rest["message"] = event.message;
    rest["received_bytes"] = event.received;
    std::string tail = boost::json::serialize(rest);
    // The opening brace of the serialised object is overwritten with a comma, so the tail
    // continues the head's object and its closing brace ends both.
    tail.front() = ',';
    return {"{\"request_id\":" + boost::json::serialize(boost::json::string(request_id)) + ",\"sequence\":",
            std::move(tail)};
}

void send_numbered(PageEventSink& events, const std::string& window, const PayloadParts& parts,
                   std::uint64_t sequence) {
    events.send(window, kHttpStreamEvent, parts.head + std::to_string(sequence) + parts.tail);
}

// While the stream is registered: numbered and sent under the lock, so
// that nothing of a stream can follow its final event.
bool emit_registered_stream_event(const HttpStreamContext& c, const std::string& window,
                                  const std::string& request_id, const StreamEvent& event) {
    const PayloadParts parts = payload_parts(request_id, event);
    auto guard = c.state->lock();
    // False, here or below, tells the caller that the stream is over and the work should stop.
    if (!guard) return false;
    auto found = (*guard)->http_streams.find(request_id);
    if (found == (*guard)->http_streams.end()) return false;
    // The count is raised first, so a stream's first event has sequence 1.
    send_numbered(*c.events, window, parts, ++found->second.events);
    return true;
}

void emit_final_stream_event(const HttpStreamContext& c, const std::string& window, const std::string& request_id,
                             const StreamEvent& event) {
    const PayloadParts parts = payload_parts(request_id, event);
    // Nothing is sent if the entry is gone: a cancellation has then already ended the stream.
    auto guard = c.state->lock();
    if (!guard) return;
    auto found = (*guard)->http_streams.find(request_id);
    if (found == (*guard)->http_streams.end()) return;
    // Moved out before the erase because the event count is still needed for the last number.
    HttpStreamRegistration registration = std::move(found->second);
    (*guard)->http_streams.erase(found);
    send_numbered(*c.events, window, parts, registration.events + 1);
}

// The body as it arrives: kept whole for "done", each chunk sent on its
// own. A failure it returns stops the transfer; `quiet` then says the
// stream is no longer registered and nothing more is to be sent.
class StreamSink final : public HttpBodySink {
public:
    // Context, window and id are held by reference and must outlive the sink; in http_stream_task
    // they outlive the transfer.
    StreamSink(const HttpStreamContext& c, const std::string& window, const std::string& id, std::uint64_t limit)
        : c_(c), window_(window), id_(id), limit_(limit) {
        body.reserve(kBodyBufferStart);
    }

    Result<void> head(std::int64_t code, std::optional<std::uint64_t>) override {
        // A code that does not fit in 16 bits is reported as 0.
        status = static_cast<std::uint16_t>(code < 0 || code > 65535 ? 0 : code);
        head_seen = true;
        if (!emit_registered_stream_event(c_, window_, id_, {"headers", status, {}, {}, 0})) return stop_quietly();
        return {};
    }

    Result<void> chunk(std::string_view bytes) override {
        // Both limits are tested before the bytes are appended, so the body never exceeds the
        // limit and a refused chunk is not sent. A body of exactly the limit passes.
        if (++chunks > kHttpStreamChunkLimit)
            return stop_with("Streaming response exceeds the " + std::to_string(kHttpStreamChunkLimit) +
                             "-chunk limit");
        if (body.size() + bytes.size() > limit_)
            return stop_with("Streaming response exceeds the " + std::to_string(limit_) + "-byte limit");
        body.append(bytes);
        // `received` is the running total including this chunk. The raw bytes stay in `body`, so
        // "done" converts the whole body at once instead of joining converted chunks.
        if (!emit_registered_stream_event(c_, window_, id_, {"chunk", status, lossy_text(bytes), {}, body.size()}))
            return stop_quietly();
        return {};
    }

    std::string body;
    std::uint16_t status = 0;
    bool head_seen = false;
    bool quiet = false;
    // The sink's own reason for stopping, kept here because the transfer only sees a failed
    // callback.
    std::optional<std::string> error;
    std::uint64_t chunks = 0;

private:
    // No error is stored, since the page has already been told that the stream ended.
    Unexpected<std::string> stop_quietly() {
        quiet = true;
        return fail(std::string("stream ended"));
    }
    Unexpected<std::string> stop_with(std::string message) {
        error = message;
        return fail(std::move(message));
    }

    const HttpStreamContext& c_;
    const std::string& window_;
    const std::string& id_;
    std::uint64_t limit_;
};

// Overwrites the secret's copies in the plan once the transfer is over.
struct ClearedHeaders {
    HttpRequestPlan& plan;
    ~ClearedHeaders() {
        for (auto& [name, value] : plan.headers)
            if (ascii_equals_ignoring_case(name, "Authorization")) secure_clear(value.data(), value.size());
    }
};

void http_stream_task(const HttpStreamContext& c, const std::string& window, const HttpStreamOptions& o,
                      const std::string& data_name, const IoCancellation& cancel) {
    const std::string& id = o.request_id;
    // A cancellation can arrive before this thread runs; the entry is then gone and no request is
    // made.
    if (!emit_registered_stream_event(c, window, id, {"start", 0, {}, {}, 0})) return;
    // Sends the final event and removes the registration, so the task must return after it.
    const auto error_event = [&](std::uint16_t status, std::string message, std::uint64_t received) {
        emit_final_stream_event(c, window, id, {"error", status, {}, std::move(message), received});
    };
    // An empty method passes the letter check in http_stream_start, so it is refused here, as an
    // error event and not as a failed command.
    if (o.method.empty()) return error_event(0, "Invalid streaming request method", 0);
    ensure_tls_provider();
    auto client = build_http_client(HttpClientKey{});
    if (!client) {
        std::string reason = std::move(client).error();
        // The prefix is dropped because the message below already says that creating the client
        // failed.
        constexpr std::string_view kPrefix = "failed to create HTTP client: ";
        if (reason.starts_with(kPrefix)) reason.erase(0, kPrefix.size());
        return error_event(0, "Failed to create streaming HTTP client: " + reason, 0);
    }
    HttpRequestPlan plan;
    // Declared after `plan`, so it is destroyed first, while the headers still exist, on every
    // return below.
    ClearedHeaders cleared{plan};
    plan.url = o.url;
    plan.method = o.method;
    plan.limit_ms = o.timeout_ms;
    plan.headers = o.headers;
    if (!o.credential_id.empty()) {
        // Tested before the credential is read, so a refused URL never brings the secret into
        // memory.
        if (!bearer_allowed_for(o.url))
            return error_event(0, "Secure credential can only be sent over HTTPS or to a loopback host", 0);
        auto secret = read_credential(data_name, o.credential_id);
        if (!secret) return error_event(0, std::move(secret).error(), 0);
        SecretBytes value("Bearer ");
        value.append(secret.value().view());
        // The first copy is cleared as soon as it is joined to the prefix, not at the end of the
        // transfer.
        secret.value().clear();
        // A stored secret may hold characters a header cannot carry; it is refused without being
        // quoted in the message.
        if (!is_header_value(value.view()))
            return error_event(0, "Secure credential cannot be used to construct an Authorization header", 0);
        plan.headers.emplace_back("Authorization", std::string(value.view()));
    }
    if (!o.body.empty()) {
        plan.body_kind = HttpRequestPlan::BodyKind::Text;
        plan.body = o.body;
    }
    StreamSink sink(c, window, id, o.max_response_bytes);
    auto done = http_client_stream(*client.value(), plan, cancel, sink);
    // In both cases the registration is already gone, and with it the right to send. This has to
    // come first, since a stopped transfer also returns a failure.
    if (cancel.cancelled() || sink.quiet) return;
    // Before `done`, because a limit hit in the sink also makes the transfer fail, and the sink's
    // text names the limit.
    if (sink.error) return error_event(sink.status, std::move(*sink.error), sink.body.size());
    if (!done) return error_event(sink.status, stream_error_message(done.error().text), sink.body.size());
    // Counted on the raw body; the converted text may have another length.
    const std::uint64_t total = sink.body.size();
    emit_final_stream_event(c, window, id, {"done", sink.status, lossy_text(sink.body), {}, total});
}

// The host kind is checked before the text, so a name such as "127.example.com" does not pass as
// an address. The IPv6 host is compared in its bracketed form, and "localhost" must match whole.
bool is_loopback_host(const UrlRecord& url) {
    const std::string host = url.hostname();
    if (url.host_kind == UrlHostKind::Ipv4) return host.starts_with("127.");
    if (url.host_kind == UrlHostKind::Ipv6) return host == "[::1]";
    return host == "localhost";
}

}  // namespace

void HttpStreamTasks::started() {
    std::lock_guard lock(mutex_);
    ++running_;
}

void HttpStreamTasks::ended() {
    std::lock_guard lock(mutex_);
    // Waiters are woken only when the last running stream ends.
    if (--running_ == 0) idle_.notify_all();
}

// False when streams are still running after `limit`; nothing is cancelled here.
bool HttpStreamTasks::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
}

// Only shapes and defaults are settled here: the method falls back to POST and the timeout to
// 120000 ms, while the id and the URL have no default. Ranges and contents are judged in
// http_stream_start.
Result<HttpStreamOptions> decode_http_stream_options(const CommandArgs& args) {
    auto record = RecordArg::open(args, "options", kOptionFields, true);
    if (!record) return fail(std::move(record).error());
    const RecordArg& r = record.value();
    HttpStreamOptions o;
    auto request_id = r.text("request_id", std::nullopt);
    if (!request_id) return fail(std::move(request_id).error());
    auto url = r.text("url", std::nullopt);
    if (!url) return fail(std::move(url).error());
    auto method = r.text("method", std::string("POST"));
    if (!method) return fail(std::move(method).error());
    auto headers = r.text_map("headers");
    if (!headers) return fail(std::move(headers).error());
    auto body = r.text("body", std::string());
    if (!body) return fail(std::move(body).error());
    auto credential_id = r.text("credential_id", std::string());
    if (!credential_id) return fail(std::move(credential_id).error());
    auto timeout = r.u64("timeout_ms", 120000);
    if (!timeout) return fail(std::move(timeout).error());
    auto max_bytes = r.u64("max_response_bytes", kHttpStreamMaxBytes);
    if (!max_bytes) return fail(std::move(max_bytes).error());
    o.request_id = std::move(request_id.value());
    o.url = std::move(url.value());
    o.method = std::move(method.value());
    o.headers = std::move(headers.value());
    o.body = std::move(body.value());
    o.credential_id = std::move(credential_id.value());
    o.timeout_ms = timeout.value();
    o.max_response_bytes = max_bytes.value();
    return o;
}

boost::json::value to_json(const HttpStreamStart& start) {
    boost::json::object o;
    o["request_id"] = start.request_id;
    o["active_limit"] = start.active_limit;
    o["max_response_bytes"] = start.max_response_bytes;
    return o;
}

// Reduces an error to its first line: "timed out\r\ndetails" becomes "timed out".
std::string stream_error_message(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A text whose first line is empty says nothing either: never an empty error.
    if (line.empty()) return "Streaming HTTP request failed";
    // 500 characters, not bytes: the cut never splits one.
    std::size_t count = 0, end = 0;
    // One round takes a lead byte and then its continuation bytes, those of the form 10xxxxxx. "é"
    // is C3 A9: C3 starts the character, A9 is taken by the inner loop, and the count rises by
    // one.
    while (end < line.size() && count < 500) {
        ++end;
        while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) ++end;
        ++count;
    }
    return std::string(line.substr(0, end));
}

// HTTPS passes for any host, plain HTTP only for the local machine; a URL that does not parse is
// refused.
bool bearer_allowed_for(std::string_view url) {
    auto parsed = url_parse(url);
    if (!parsed) return false;
    return parsed->scheme == "https" || (parsed->scheme == "http" && is_loopback_host(*parsed));
}

Result<HttpStreamStart> http_stream_start(const HttpStreamContext& c, const AppDataName& app_data_name,
                                          const std::string& window_label, HttpStreamOptions o) {
    if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
    auto data_name = app_data_name();
    if (!data_name) return fail(std::move(data_name).error());
    if (auto ok = validate_identifier(o.request_id, "request_id"); !ok) return fail(std::move(ok).error());
    o.url = std::string(trim_white_space(o.url));
    auto parsed = url_parse(o.url);
    if (!parsed) return fail(std::string("Invalid streaming request URL"));
    if ((parsed->scheme != "http" && parsed->scheme != "https") || parsed->hostname().empty())
        return fail(std::string("Streaming request URL must be an absolute HTTP/HTTPS URL"));
    // From here on the parser's normalised form is used, so the credential check and the request
    // see the same URL.
    o.url = parsed->href();
    bool method_ok = o.method.size() <= 16;
    // Only ASCII letters are allowed, so spaces or line breaks cannot reach the request line.
    for (char ch : o.method) method_ok = method_ok && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'));
    if (!method_ok) return fail(std::string("Invalid streaming request method"));
    if (o.headers.size() > kHeaderLimit) return fail(std::string("Streaming requests cannot have more than 32 headers"));
    // A line break could start another header, so it is refused in names and values alike. The
    // credential headers are matched in any case, so "COOKIE" is refused too.
    for (const auto& [name, value] : o.headers) {
        if (name.size() > kHeaderNameLimit || value.size() > kHeaderValueLimit || holds_line_break(name) ||
            holds_line_break(value))
            return fail(std::string("Invalid streaming request header name or value"));
        if (ascii_equals_ignoring_case(name, "authorization") || ascii_equals_ignoring_case(name, "proxy-authorization") ||
            ascii_equals_ignoring_case(name, "cookie"))
            return fail(std::string("Sensitive request headers must be injected by the native secure credential layer"));
    }
    if (o.body.size() > kBodyLimit) return fail(std::string("Streaming request body cannot exceed 4 MiB"));
    if (o.timeout_ms < 1000 || o.timeout_ms > 600000)
        return fail(std::string("Streaming request timeout_ms must be within 1000..600000"));
    if (!o.credential_id.empty())
        if (auto ok = validate_identifier(o.credential_id, "credential_id"); !ok) return fail(std::move(ok).error());
    // The response limit is clamped, not refused: 0 becomes 1 and anything larger becomes
    // kHttpStreamMaxBytes. The answer carries the value in force.
    if (o.max_response_bytes == 0) o.max_response_bytes = 1;
    if (o.max_response_bytes > kHttpStreamMaxBytes) o.max_response_bytes = kHttpStreamMaxBytes;
    auto valid_name = validate_app_data_name(data_name.value());
    if (!valid_name) return fail(std::move(valid_name).error());

    std::shared_ptr<IoCancellation> cancel;
    {
        // The count, the duplicate test and the insertion share one lock, so two starts at the
        // same time cannot both take the last place or the same id.
        auto guard = lock_production_state(*c.state);
        if (!guard) return fail(std::move(guard).error());
        auto& streams = guard.value()->http_streams;
        if (streams.size() >= kHttpStreamLimit)
            return fail("At most " + std::to_string(kHttpStreamLimit) + " streaming requests may run concurrently");
        if (streams.count(o.request_id)) return fail(std::string("Streaming request_id already exists"));
        HttpStreamRegistration registration;
        // The thread shares the cancellation object with the registration, so it stays valid after
        // the entry is erased. It is copied before the registration is moved.
        cancel = registration.cancelled;
        streams.emplace(o.request_id, std::move(registration));
    }
    // Built before `o` is moved into the thread.
    HttpStreamStart answer{o.request_id, kHttpStreamLimit, o.max_response_bytes};
    // A thread per stream (at most 8 are registered): a transfer waits on
    // its own sockets and never holds up the runtime's other work.
    c.tasks->started();
    try {
        // The thread outlives this call, so everything it uses is captured by value.
        std::thread([c, window_label, o = std::move(o), name = std::move(valid_name.value()), cancel]() {
            // An exception leaving a thread's function would end the process, so it becomes the
            // stream's final event instead.
            try {
                http_stream_task(c, window_label, o, name, *cancel);
            } catch (const std::bad_alloc&) {
                emit_final_stream_event(c, window_label, o.request_id, {"error", 0, {}, "out of memory", 0});
            } catch (const std::exception& e) {
                emit_final_stream_event(c, window_label, o.request_id,
                                        {"error", 0, {}, stream_error_message(e.what()), 0});
            }
            // The last step, so wait_idle does not report idle while this stream still has events
            // to send.
            c.tasks->ended();
        }).detach();
    } catch (const std::system_error& e) {
        // No thread exists, so the count and the registration are undone here. The id comes from
        // `answer` because `o` may already have been moved from.
        c.tasks->ended();
        if (auto guard = c.state->lock()) (*guard)->http_streams.erase(answer.request_id);
        return fail("Failed to start streaming request task: " + std::string(e.what()));
    }
    return answer;
}

Result<bool> http_stream_cancel(const HttpStreamContext& c, const std::string& window_label,
                                std::string_view request_id) {
    if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
    if (auto ok = validate_identifier(request_id, "request_id"); !ok) return fail(std::move(ok).error());
    std::optional<HttpStreamRegistration> removed;
    {
        auto guard = lock_production_state(*c.state);
        if (!guard) return fail(std::move(guard).error());
        auto& streams = guard.value()->http_streams;
        auto found = streams.find(std::string(request_id));
        // False for an unknown id and for a stream that has already ended; neither is an error.
        if (found == streams.end()) return false;
        removed = std::move(found->second);
        streams.erase(found);
    }
    // With the entry erased the stream's thread can send nothing more, so the flag and the event
    // no longer need the lock. The number continues from the last event sent.
    removed->cancelled->cancel();
    const PayloadParts parts = payload_parts(
        request_id, {"cancelled", 0, {}, "Request cancelled; subsequent events have been disabled", 0});
    send_numbered(*c.events, window_label, parts, removed->events + 1);
    return true;
}

}  // namespace qv
