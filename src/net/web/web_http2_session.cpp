/*
 * Runs the server's side of an HTTP/2 connection on nghttp2, without touching a socket. Bytes
 * given to receive make nghttp2 call the static callbacks, which gather a Stream from header lines
 * and hand the finished request to on_request. The answer comes back through respond, at once or
 * later, and is queued in nghttp2; take_output then pulls frames, and with them the body, as the
 * client's windows allow. State holds what these steps share: the open streams, and the sets of
 * streams that wait for a body, still send one, or closed before their answer came. A failure of
 * the session sets failed, after which the methods do no more protocol work.
 */
#include "net/web/web_http2_session.h"

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/web/web_status.h"

namespace qv {
namespace {

// The HPACK table each side keeps (the protocol's default).
constexpr std::size_t kHpackTable = 4096;
// RST_STREAM frames a client may send at once, and how many more each
// second: past them the connection is a rapid-reset attack.
constexpr std::uint64_t kResetBurst = 200;
// An allowance of 200 that has been used up is full again after about six seconds (200 / 33).
constexpr std::uint64_t kResetsPerSecond = 33;
// The frame size HEADERS and CONTINUATION frames are counted in.
constexpr std::size_t kFrameSize = 16384;
// What the protocol counts for each header line beside its name and value.
constexpr std::uint64_t kLineOverhead = 32;

// nghttp2 hands out unsigned bytes. The view owns nothing, so a callback that keeps the text past
// its return must copy it, as header does.
std::string_view view(const std::uint8_t* data, std::size_t length) {
    return {reinterpret_cast<const char*>(data), length};
}

// Headers that belong to one HTTP/1.1 connection and that HTTP/2 forbids;
// Content-Length is the connection's to write.
bool connection_header(std::string_view name) {
    // Content-Length is left out here because respond writes its own from the body's real length;
    // a route's line would make it two.
    for (std::string_view n : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade",
                               "content-length"})
        if (web_header_name_equals(name, n)) return true;
    return false;
}

}  // namespace

// nghttp2 keeps the address of this object as its user data and gives it back to the callbacks, so
// a State must not move once open has run; WebHttp2Session holds it by pointer.
struct WebHttp2Session::State {
    // Made in begin_headers and erased in stream_closed. It sits behind a unique_ptr because
    // nghttp2 holds its address as the source of the answer's body, and that must outlast a rehash
    // of the map.
    struct Stream {
        WebRequest request;
        std::vector<std::string> cookies;
        std::uint64_t header_size = 0;
        bool refused = false;    // over the limit of requests in work: reset at once
        bool oversized = false;  // its header list passed the limit: answered 431
        bool taken = false;      // given to on_request
        // Kept here because the request itself is moved away to the route before the answer is
        // made.
        bool head = false;
        // Status 0 means that no answer has come; respond and stream_closed both decide by it.
        WebResponse response;
        std::uint64_t sent = 0;  // body bytes handed to the session
        WebHttp2Clock::time_point moved{};  // when the answer's body last moved on
        std::string body;        // request body that arrived before the route read it
        bool body_end = false;   // the client sent all of it
        // Not cleared once set: later bytes are thrown away, and a later read is told false.
        bool body_dropped = false;
        WebHttp2BodyReader reader;  // set while a reading waits for more
    };

    WebHttp2Settings settings;
    OnRequest on_request;
    nghttp2_session* session = nullptr;
    std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams;
    // Counts answered streams too, until nghttp2 closes them.
    std::size_t taken_open = 0;                // taken streams not yet closed
    std::unordered_set<std::int32_t> orphans;  // taken streams closed before their answer came
    std::unordered_set<std::int32_t> reading;  // streams whose reader waits
    std::unordered_set<std::int32_t> answering;  // streams whose answer's body is not all sent
    bool going_away = false;
    bool failed = false;

    State(const WebHttp2Settings& s, OnRequest handler) : settings(s), on_request(std::move(handler)) {}
    ~State() {
        // The pointer is null when open failed.
        if (session) nghttp2_session_del(session);
    }

    Stream* find(std::int32_t id) {
        auto found = streams.find(id);
        return found == streams.end() ? nullptr : found->second.get();
    }

    // A request whose stream has closed still counts until its route answers, so a client that
    // opens and resets streams gets no more work done at once than the limit. Two open streams and
    // three orphans make five.
    std::size_t in_progress() const { return taken_open + orphans.size(); }

    // Callbacks -------------------------------------------------------------

    static State& of(void* user) { return *static_cast<State*>(user); }

    static int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        State& self = of(user);
        // Trailers arrive as HEADERS as well, but in another category; they must not replace the
        // Stream that their request already has.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto stream = std::make_unique<Stream>();
        // nghttp2 counts open streams against the limit it announced but knows nothing of orphans,
        // so the check is made here. The refused stream stays in the map, marked, so that its
        // remaining header lines and frames are passed over. REFUSED_STREAM tells the client that
        // the request was not worked on and may be sent again.
        if (self.in_progress() >= kWebHttp2MaxStreams) {
            stream->refused = true;
            nghttp2_submit_rst_stream(self.session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
        }
        self.streams[frame->hd.stream_id] = std::move(stream);
        return 0;
    }

    static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                      const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
        State& self = of(user);
        // Trailers are read and left out.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        Stream* stream = self.find(frame->hd.stream_id);
        if (!stream || stream->refused || stream->oversized) return 0;
        stream->header_size += name_length + value_length + kLineOverhead;
        // What was gathered is freed and later lines are skipped. Returning 0 rather than an error
        // keeps the stream open, so that frame_received can answer it once the header block is
        // complete.
        if (stream->header_size > self.settings.header_limit) {
            stream->oversized = true;
            stream->request = WebRequest{};
            stream->cookies.clear();
            return 0;
        }
        const std::string_view n = view(name, name_length);
        std::string v(view(value, value_length));
        WebRequest& request = stream->request;
        // Pseudo-headers never reach the header list. ":scheme" is read and dropped, since
        // finish_request sets the scheme from the transport.
        if (n.starts_with(':')) {
            if (n == ":method") request.method = std::move(v);
            else if (n == ":authority") request.host = std::move(v);
            else if (n == ":path") {
                // "/a?b=c" gives the path "/a" and the query "b=c". Without a question mark, find
                // gives npos, the path is the whole text and the query is not set.
                const std::size_t question = v.find('?');
                request.path = v.substr(0, question);
                if (question != std::string::npos) request.query = v.substr(question + 1);
            }
            return 0;
        }
        // HTTP/2 lets a client split its cookies over several lines, so they are set aside for
        // finish_request to join. Names arrive in lower case, which makes the plain comparison
        // enough.
        if (n == "cookie") {
            stream->cookies.push_back(std::move(v));
            return 0;
        }
        request.headers.add(std::string(n), std::move(v));
        return 0;
    }

    // Runs when a frame is complete: for HEADERS after any CONTINUATION, for DATA after
    // data_received has had its bytes. So a reader gets the last piece before it is told the end.
    static int frame_received(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        State& self = of(user);
        const std::int32_t id = frame->hd.stream_id;
        Stream* stream = self.find(id);
        const bool ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
        // Set before on_request runs, so that a route reading the body of a request that has none
        // is told its end at once.
        if (stream && ends) stream->body_end = true;
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            if (stream && ends) self.end_reading(id, *stream, true);
            return 0;
        }
        if (!stream || stream->refused) return 0;
        // Marked and counted before the request is handed on, because the answer may come within
        // that very call, and respond ignores a stream that is not taken.
        stream->taken = true;
        ++self.taken_open;
        // An oversized request never reaches on_request; its refusal takes the same way out as a
        // route's answer.
        if (stream->oversized) {
            stream->head = false;
            WebResponse refusal;
            refusal.status = 431;
            refusal.headers.set("Content-Type", "text/plain; charset=utf-8");
            refusal.body = "431 " + std::string(web_status_reason(431));
            self.respond(id, std::move(refusal));
            return 0;
        }
        self.on_request(id, self.finish_request(*stream));
        return 0;
    }

    // The request as HTTP/1.1 gives it: the authority (which names the host
    // when there is a Host header too) as its Host header when it has none,
    // and the cookie lines joined into one.
    WebRequest finish_request(Stream& stream) {
        // The Stream's request is left moved-from; of what it held, only whether the method was
        // HEAD is needed later.
        WebRequest request = std::move(stream.request);
        stream.head = request.method == "HEAD";
        request.version = "HTTP/2.0";
        request.scheme = settings.tls ? "https" : "http";
        std::vector<WebHeaders::Line> lines;
        if (const std::string* host = request.headers.find("host")) {
            if (!request.host) request.host = *host;
        } else if (request.host) {
            lines.emplace_back("host", *request.host);
        }
        if (!stream.cookies.empty()) {
            std::string joined;
            // The lines "a=1" and "b=2" become "a=1; b=2".
            for (const std::string& c : stream.cookies) {
                if (!joined.empty()) joined += "; ";
                joined += c;
            }
            lines.emplace_back("cookie", std::move(joined));
        }
        // The list is built anew so that the added host and cookie lines stand first; with nothing
        // to add it stays as it came.
        if (!lines.empty()) {
            WebHeaders headers;
            for (auto& [n, v] : lines) headers.add(std::move(n), std::move(v));
            for (const auto& [n, v] : request.headers.lines()) headers.add(n, v);
            request.headers = std::move(headers);
        }
        return request;
    }

    // nghttp2 calls this from within receive or take_output, whether the stream ended normally or
    // was reset.
    static int stream_closed(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
        State& self = of(user);
        auto found = self.streams.find(id);
        if (found == self.streams.end()) return 0;
        Stream& stream = *found->second;
        // Tells a reader still waiting that the body was cut short. If the body had come whole,
        // the reader has been told and removed already, and this does nothing.
        self.end_reading(id, stream, false);
        self.answering.erase(id);
        if (stream.taken) {
            --self.taken_open;
            // An unanswered request moves from one count to the other, so in_progress stays the
            // same until respond takes the id out of orphans.
            if (stream.response.status == 0) self.orphans.insert(id);
        }
        self.streams.erase(found);
        return 0;
    }

    // The connection's window reopens for every body byte at once (so that
    // one unread body holds up no other stream), the stream's as the route
    // takes them.
    static int data_received(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t length, void* user) {
        State& self = of(user);
        // open turns automatic window updates off, so bytes that are not reported as consumed
        // would never be granted to the client again.
        nghttp2_session_consume_connection(session, length);
        Stream* stream = self.find(id);
        // No route will read these bytes, but the stream's window is still given back.
        if (!stream || !stream->taken || stream->body_dropped) {
            nghttp2_session_consume_stream(session, id, length);
            return 0;
        }
        // No reader yet: the bytes are kept and the stream's window is left shrunken. That bounds
        // what is held to the protocol's initial window of 65535 bytes a stream, as the settings
        // sent in open do not change it.
        if (!stream->reader.piece) {
            stream->body.append(view(data, length));
            return 0;
        }
        nghttp2_session_consume_stream(session, id, length);
        if (!stream->reader.piece(view(data, length))) self.drop_body(id, *stream);
        return 0;
    }

    void end_reading(std::int32_t id, Stream& stream, bool whole) {
        // An empty end means that no reader waits, which makes a second call harmless.
        if (!stream.reader.end) return;
        reading.erase(id);
        // The reader is taken out and cleared before it is called, so it is told once and the
        // Stream is already in order if the call leads back into the session.
        auto end = std::move(stream.reader.end);
        stream.reader = {};
        end(whole);
    }

    // What came and what comes of the body is let go; a reader waiting is
    // told no more.
    void drop_body(std::int32_t id, Stream& stream) {
        stream.body_dropped = true;
        reading.erase(id);
        stream.reader = {};
        // Bytes held in body have not been reported as consumed for the stream yet; here they are.
        if (!stream.body.empty()) nghttp2_session_consume_stream(session, id, stream.body.size());
        // The swap gives the memory back, which clear need not do.
        std::string().swap(stream.body);
    }

    void read_body(std::int32_t id, WebHttp2BodyReader reader) {
        Stream* stream = find(id);
        // The reader is told at once when there is nothing to read from: the stream is closed, its
        // body was let go, or the session has failed.
        if (!stream || !stream->taken || stream->body_dropped || failed) return reader.end(false);
        // What came early goes out first, as one piece, and its window is reopened. If 10 bytes
        // and the end had come before the route read, the reader gets the 10 bytes, then
        // end(true), and is never stored. A reader that refuses the piece is not told an end here.
        if (!stream->body.empty()) {
            std::string arrived;
            arrived.swap(stream->body);
            nghttp2_session_consume_stream(session, id, arrived.size());
            if (!reader.piece(arrived)) return drop_body(id, *stream);
        }
        if (stream->body_end) return reader.end(true);
        stream->reader = std::move(reader);
        reading.insert(id);
    }

    void expire_bodies() {
        // A copy of the ids, because end_reading erases from the set being walked.
        for (std::int32_t id : std::vector<std::int32_t>(reading.begin(), reading.end())) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
            if (Stream* stream = find(id)) {
                // This must come before drop_body, which discards the reader without a word and
                // would leave the route waiting.
                end_reading(id, *stream, false);
                drop_body(id, *stream);
            }
        }
    }

    static int frame_sent(nghttp2_session* session, const nghttp2_frame* frame, void*) {
        // A complete answer to a request whose body has not all come: the
        // client may stop sending it.
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
            nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0)
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
        return 0;
    }

    // nghttp2 calls this while take_output runs, when it has room for a DATA frame; the pointer is
    // the Stream that respond gave it.
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        Stream& stream = *static_cast<Stream*>(source->ptr);
        const WebResponse& response = stream.response;
        const std::uint64_t total = response.body_length();
        // A body of 20000 bytes asked for 16384 at a time goes out as 16384 and then 3616.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, total - stream.sent));
        if (response.file) {
            std::size_t done = 0;
            while (done < n) {
                // pread leaves the descriptor's own position alone, so answers sharing an open
                // file do not disturb one another. With an offset of 1000 and 16384 bytes sent,
                // reading goes on at 17384.
                const ssize_t got = ::pread(response.file->file->fd(), buffer + done, n - done,
                                            static_cast<off_t>(response.file->offset + stream.sent + done));
                if (got < 0 && errno == EINTR) continue;
                // The file shrank or failed: the stream is reset.
                if (got <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
                done += static_cast<std::size_t>(got);
            }
        } else {
            std::memcpy(buffer, response.body.data() + stream.sent, n);
        }
        stream.sent += n;
        // While the client's window is shut this function is not called, so the time grows old and
        // expire_answers can tell a stalled answer by it.
        stream.moved = WebHttp2Clock::now();
        // Puts END_STREAM on this frame. The total is above zero here, since respond gives no
        // provider for an empty body.
        if (stream.sent == total) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    // -----------------------------------------------------------------------

    bool open() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, frame_received);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, stream_closed);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, frame_sent);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, data_received);
        nghttp2_option* option = nullptr;
        if (nghttp2_option_new(&option) != 0) {
            nghttp2_session_callbacks_del(callbacks);
            return false;
        }
        nghttp2_option_set_max_deflate_dynamic_table_size(option, kHpackTable);
        // From here on the windows reopen only through the consume calls in this struct; each path
        // that takes or drops body bytes has to make them.
        nghttp2_option_set_no_auto_window_update(option, 1);
        nghttp2_option_set_stream_reset_rate_limit(option, kResetBurst, kResetsPerSecond);
        // Enough frames of the largest default size for the whole header list, and no more.
        nghttp2_option_set_max_continuations(option, std::max<std::size_t>(8, settings.header_limit / kFrameSize + 1));
        // The session copies the callbacks and options, so both are freed right after, whether or
        // not it was made.
        const int made = nghttp2_session_server_new2(&session, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        if (made != 0) {
            session = nullptr;
            return false;
        }
        // Queued before anything else, since the server's first frame must be SETTINGS. The stream
        // limit told to the client is the one begin_headers enforces.
        const nghttp2_settings_entry entries[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kWebHttp2MaxStreams},
            {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, static_cast<std::uint32_t>(kHpackTable)},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings.header_limit},
        };
        return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, entries, std::size(entries)) == 0;
    }

    void respond(std::int32_t id, WebResponse response) {
        // The client is gone and the answer is dropped, but erasing the id frees its place in
        // in_progress. Stream ids are not used twice on a connection, so it cannot belong to a
        // newer request.
        if (orphans.erase(id)) return;
        Stream* stream = find(id);
        // A status other than 0 means an answer was given before; a second one is ignored.
        if (!stream || !stream->taken || stream->response.status != 0 || failed) return;
        // A route may answer without reading the whole body: a waiting reader is told false, and
        // the rest is thrown away as it comes.
        end_reading(id, *stream, false);
        drop_body(id, *stream);
        // Kept in the Stream because nghttp2 fetches the body long after this call has returned.
        stream->response = std::move(response);
        WebResponse& r = stream->response;
        r.status = r.status_or_ok();
        const bool bodiless = web_status_bodiless(r.status);
        const bool send_body = !stream->head && !bodiless && r.body_length() > 0;

        std::vector<std::string> names;
        names.reserve(r.headers.lines().size() + 1);
        // Names are referred to by index, as a pointer into a string could go stale if the vector
        // grew; the views are taken once the list is complete.
        std::vector<std::pair<std::size_t, const std::string*>> values;
        const std::string status = std::to_string(r.status);
        const std::string length = std::to_string(r.body_length());
        for (const auto& [name, value] : r.headers.lines()) {
            // Lines that HTTP/2 does not allow are left out and the rest of the answer still goes.
            if (connection_header(name) || !web_header_name_valid(name) || !web_header_value_valid(value)) continue;
            // HTTP/2 requires header names in lower case.
            names.push_back(web_lower_case(name));
            values.emplace_back(names.size() - 1, &value);
        }
        std::vector<nghttp2_nv> nv;
        // The two extra places are for the status and the length.
        nv.reserve(values.size() + 2);
        // The views point into locals, which is enough: without the no-copy flags nghttp2 copies
        // names and values when the response is submitted.
        auto add = [&](std::string_view name, std::string_view value) {
            nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                          value.size(), NGHTTP2_NV_FLAG_NONE});
        };
        // Pseudo-headers must stand before the ordinary ones.
        add(":status", status);
        for (const auto& [index, value] : values) add(names[index], *value);
        // A HEAD answer tells the length the body would have.
        if (!bodiless) add("content-length", length);

        nghttp2_data_provider provider{};
        provider.source.ptr = stream;
        provider.read_callback = read_body;
        // With no provider the HEADERS frame itself ends the stream.
        if (nghttp2_submit_response(session, id, nv.data(), nv.size(), send_body ? &provider : nullptr) != 0) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
            return;
        }
        if (send_body) {
            // The time limit counts from now, so an answer that never gets a first byte out runs
            // into it too.
            stream->moved = WebHttp2Clock::now();
            answering.insert(id);
        }
    }

    std::optional<WebHttp2Clock::time_point> answers_moved() {
        // The connection sets its timer by the oldest time: with answers last moved at 5 s and 9 s
        // and a limit of 30 s, it fires at 35 s. None when no body is being sent.
        std::optional<WebHttp2Clock::time_point> oldest;
        for (std::int32_t id : answering) {
            const Stream* stream = find(id);
            if (stream && (!oldest || stream->moved < *oldest)) oldest = stream->moved;
        }
        return oldest;
    }

    void expire_answers(WebHttp2Clock::time_point before) {
        for (std::int32_t id : std::vector<std::int32_t>(answering.begin(), answering.end())) {
            const Stream* stream = find(id);
            // A time equal to the limit counts as expired. In that example the timer at 35 s
            // passes 5 s, which resets the first stream and leaves the one at 9 s.
            if (stream && stream->moved > before) continue;
            answering.erase(id);
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        }
    }
};

WebHttp2Session::WebHttp2Session(const WebHttp2Settings& settings, OnRequest on_request)
    : state_(std::make_unique<State>(settings, std::move(on_request))) {
    // Failure is not thrown: receive then returns false and finished returns true, which leads the
    // connection to its end.
    if (!state_->open()) state_->failed = true;
}

// Defined here because State is a complete type only in this file.
WebHttp2Session::~WebHttp2Session() = default;

bool WebHttp2Session::receive(const char* data, std::size_t size) {
    State& s = *state_;
    if (s.failed) return false;
    // Callbacks run inside this call, so on_request, body readers and respond may all be entered
    // before it returns.
    const ssize_t used = nghttp2_session_mem_recv(s.session, reinterpret_cast<const std::uint8_t*>(data), size);
    if (used < 0) {
        // Nothing more is read. A broken preface or a flood leaves nothing
        // to say; other failures (too many CONTINUATION frames) get a GOAWAY.
        if (used == NGHTTP2_ERR_BAD_CLIENT_MAGIC || used == NGHTTP2_ERR_FLOODED || used == NGHTTP2_ERR_NOMEM)
            s.failed = true;
        else
            nghttp2_session_terminate_session(s.session, NGHTTP2_ENHANCE_YOUR_CALM);
        // False does not mean that there is nothing left to send: unless failed is set, the GOAWAY
        // is still to be fetched with take_output.
        return false;
    }
    return nghttp2_session_want_read(s.session) != 0 || nghttp2_session_want_write(s.session) != 0;
}

void WebHttp2Session::take_output(std::string& out, std::size_t most) {
    State& s = *state_;
    if (s.failed) return;
    // The limit is checked before each chunk and chunks are taken whole, so the output may pass
    // it: 65000 bytes held and a full DATA frame of 16384 + 9 give 81393.
    while (out.size() < most) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(s.session, &data);
        if (n < 0) {
            s.failed = true;
            return;
        }
        if (n == 0) return;
        // Copied at once, as nghttp2's buffer holds only until the next call to it.
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
}

void WebHttp2Session::respond(std::int32_t stream, WebResponse response) { state_->respond(stream, std::move(response)); }

void WebHttp2Session::read_body(std::int32_t stream, WebHttp2BodyReader reader) {
    state_->read_body(stream, std::move(reader));
}

std::size_t WebHttp2Session::bodies_waiting() const { return state_->reading.size(); }

std::optional<WebHttp2Clock::time_point> WebHttp2Session::answers_moved() const { return state_->answers_moved(); }

void WebHttp2Session::expire_answers(WebHttp2Clock::time_point before) { state_->expire_answers(before); }

void WebHttp2Session::expire_bodies() { state_->expire_bodies(); }

void WebHttp2Session::shut_down() {
    State& s = *state_;
    // Repeated calls send one GOAWAY.
    if (s.failed || s.going_away) return;
    s.going_away = true;
    // The id named is the last one taken up, so requests already in work are still answered while
    // newer streams are not.
    nghttp2_submit_goaway(s.session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(s.session),
                          NGHTTP2_NO_ERROR, nullptr, 0);
}

bool WebHttp2Session::finished() const {
    const State& s = *state_;
    // After a GOAWAY, nghttp2 wants neither to read nor to write once the open streams are done
    // and the output has been fetched.
    return s.failed || (nghttp2_session_want_read(s.session) == 0 && nghttp2_session_want_write(s.session) == 0);
}

std::size_t WebHttp2Session::in_progress() const { return state_->in_progress(); }

}  // namespace qv
