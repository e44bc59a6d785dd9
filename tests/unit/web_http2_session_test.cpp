// The HTTP/2 session of the web server against nghttp2's client session,
// bytes passed by hand between the two.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/web/web_http2_session.h"

namespace qv {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// The peer that the server session is tested against. Requests and resets are only queued in
// nghttp2; output() turns them into bytes, and input() feeds it the server's bytes, which run the
// callbacks that fill the public maps by stream id. nghttp2 holds a pointer to this object from
// the constructor on, so it must not be copied or moved.
class Client {
public:
    Client() {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                          const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
                // Lines are appended as they arrive, so tests can compare their order and their
                // repeats as well as their values.
                static_cast<Client*>(user)->headers[frame->hd.stream_id].emplace_back(
                    std::string(reinterpret_cast<const char*>(name), name_length),
                    std::string(reinterpret_cast<const char*>(value), value_length));
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data, std::size_t length,
                          void* user) {
                static_cast<Client*>(user)->bodies[stream].append(reinterpret_cast<const char*>(data), length);
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(
            callbacks, [](nghttp2_session*, std::int32_t stream, std::uint32_t error, void* user) {
                static_cast<Client*>(user)->closed[stream] = error;
                return 0;
            });
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, [](nghttp2_session*, const nghttp2_frame* frame,
                                                                            void* user) {
            // A later GOAWAY replaces an earlier one. A graceful shutdown may first announce the
            // highest possible id and then the real one, and it is the last that tells which
            // streams the server took.
            if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<Client*>(user)->goaway = frame->goaway.last_stream_id;
            return 0;
        });
        nghttp2_session_client_new(&session_, callbacks, this);
        // The session has its own copy of the callbacks by now, so the set can be freed at once.
        nghttp2_session_callbacks_del(callbacks);
        // HTTP/2 demands a SETTINGS frame right after the client's preface, even an empty one.
        // Being empty, it leaves the default windows of 65535 bytes in force for what the server
        // sends.
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~Client() { nghttp2_session_del(session_); }

    // Returns the new stream's id; a client's ids are odd and rise, so the first three are 1, 3
    // and 5. nghttp2 copies the names and values while submitting, so `lines` may be a temporary,
    // and the casts only satisfy a signature that takes non-const pointers.
    std::int32_t request(const Lines& lines, const std::string* body = nullptr) {
        std::vector<nghttp2_nv> nv;
        for (const auto& [n, v] : lines)
            nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                          NGHTTP2_NV_FLAG_NONE});
        if (!body) return nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), nullptr, nullptr);
        // The body is read later, when output() runs, so it needs a home that outlives this call.
        // Each upload has its own allocation, because growth of the vector would otherwise move it
        // away from under the pointer given to nghttp2.
        uploads_.push_back(std::make_unique<Upload>(Upload{*body, 0}));
        nghttp2_data_provider provider{};
        provider.source.ptr = uploads_.back().get();
        provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                                    std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
            Upload& u = *static_cast<Upload*>(source->ptr);
            const std::size_t n = std::min(length, u.data.size() - u.sent);
            std::memcpy(buffer, u.data.data() + u.sent, n);
            u.sent += n;
            // The end is flagged in the same call that hands over the last bytes. An empty body
            // therefore ends on the first call, with no bytes at all.
            if (u.sent == u.data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        };
        return nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), &provider, nullptr);
    }
    std::int32_t post(const std::string& path, const std::string& body) {
        return request({{":method", "POST"}, {":scheme", "http"}, {":path", path}, {":authority", "example.com"}},
                       &body);
    }
    // Body bytes of the uploads handed to the session so far.
    std::size_t uploaded() const {
        // nghttp2 asks for data only as far as flow control permits, so this sum shows how much
        // the server has let the client send.
        std::size_t n = 0;
        for (const auto& u : uploads_) n += u->sent;
        return n;
    }
    std::int32_t get(const std::string& path, const std::string& method = "GET") {
        return request({{":method", method}, {":scheme", "http"}, {":path", path}, {":authority", "example.com"}});
    }
    void reset(std::int32_t stream) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL); }

    std::string output() {
        std::string out;
        const std::uint8_t* data = nullptr;
        // The bytes belong to nghttp2 and last only until the next call, so they are copied at
        // once. 0 means nothing is left to send; an error is negative and ends the loop too.
        for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;)
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        return out;
    }
    void input(const std::string& bytes) {
        // nghttp2 returns how many bytes it took, or a negative error, so anything but the full
        // length means that the server sent something a client cannot accept.
        ASSERT_EQ(nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    std::string header(std::int32_t stream, const std::string& name) {
        // Indexing makes an empty entry for a stream that had no headers; the search then finds
        // nothing and "(none)" is returned. Of repeated names, the first line counts.
        for (const auto& [n, v] : headers[stream])
            if (n == name) return v;
        return "(none)";
    }

    std::map<std::int32_t, Lines> headers;
    // An entry appears with the first chunk of a body. Tests that expect no body use count(),
    // since indexing would create the entry they look for.
    std::map<std::int32_t, std::string> bodies;
    std::map<std::int32_t, std::uint32_t> closed;
    std::optional<std::int32_t> goaway;

private:
    struct Upload {
        std::string data;
        std::size_t sent;
    };
    nghttp2_session* session_ = nullptr;
    std::vector<std::unique_ptr<Upload>> uploads_;
};

// What a body reader was given.
struct Reading {
    std::string body;
    // Unset until the session reports the end: true when the body came to its end, false when it
    // was broken off. It stays unset when the reader itself declined to go on.
    std::optional<bool> whole;
    std::size_t stop_after = SIZE_MAX;  // takes no more once it holds this much
    // Both callbacks point at this object, so it must stay in place for as long as the session may
    // call them.
    WebHttp2BodyReader reader() {
        return {[this](std::string_view piece) {
                    body += piece;
                    // The piece that reaches the limit is still kept; false only declines the ones
                    // after it. With `stop_after` at 1, the first piece that is not empty is the
                    // last.
                    return body.size() < stop_after;
                },
                [this](bool w) { whole = w; }};
    }
};

std::string pattern(std::size_t size) {
    std::string s(size, 'x');
    // A changing letter every 1000 bytes, `a` at 0, `b` at 1000 and `a` again at 26000, helps to
    // show a piece that was lost or put in the wrong place, which a run of one character would
    // hide.
    for (std::size_t i = 0; i < size; i += 1000) s[i] = static_cast<char>('a' + i / 1000 % 26);
    return s;
}

// A server session that keeps the requests it is given.
struct Server {
    // The handler only stores the request and its stream. Nothing is answered until a test calls
    // respond() with that id, so a test decides how long a request stays in work.
    explicit Server(WebHttp2Settings settings = {})
        : session(settings, [this](std::int32_t stream, WebRequest request) {
              requests.emplace_back(stream, std::move(request));
          }) {}
    WebHttp2Session session;
    std::vector<std::pair<std::int32_t, WebRequest>> requests;
};

// Passes bytes both ways until neither side has more to say.
void talk(Client& client, Server& server) {
    // The client goes first, since its preface must open the connection. One silent side is not
    // enough to stop: a window update or an acknowledgement may still be due from the other. The
    // round limit turns an endless exchange into a failure.
    for (int round = 0; round < 1000; ++round) {
        const std::string up = client.output();
        if (!up.empty()) server.session.receive(up.data(), up.size());
        std::string down;
        server.session.take_output(down, 1 << 20);
        if (!down.empty()) client.input(down);
        if (up.empty() && down.empty()) return;
    }
    FAIL() << "the two sides never went quiet";
}

// Sets no Content-Length, so any that reaches the client was worked out by the session.
WebResponse text_response(std::uint16_t status, std::string body) {
    WebResponse r;
    r.status = status;
    r.headers.set("Content-Type", "text/plain");
    r.body = std::move(body);
    return r;
}

TEST(WebHttp2Session, RequestsReachTheRoutesAsHttp11MakesThem) {
    Client client;
    Server server({65536, true});
    const std::int32_t id = client.request({{":method", "POST"},
                                            {":scheme", "https"},
                                            {":path", "/a/b?x=1&y"},
                                            {":authority", "example.com:8443"},
                                            {"cookie", "a=1"},
                                            {"x-one", "1"},
                                            {"cookie", "b=2"}});
    talk(client, server);
    ASSERT_EQ(server.requests.size(), 1u);
    const WebRequest& r = server.requests[0].second;
    EXPECT_EQ(server.requests[0].first, id);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/a/b");
    EXPECT_EQ(r.query, "x=1&y");
    EXPECT_EQ(r.version, "HTTP/2.0");
    EXPECT_EQ(r.scheme, "https");
    EXPECT_EQ(r.host, "example.com:8443");
    // The authority becomes the `host` line and comes first. HTTP/2 lets a client split its
    // cookies over several lines; they are joined with `; ` at the place of the first, ahead of
    // `x-one`.
    const std::vector<WebHeaders::Line> expected = {
        {"host", "example.com:8443"}, {"cookie", "a=1; b=2"}, {"x-one", "1"}};
    EXPECT_EQ(r.headers.lines(), expected);
    EXPECT_EQ(server.session.in_progress(), 1u);

    WebResponse answer = text_response(201, "hello");
    // None of these four may go out as given: HTTP/2 forbids Connection, 99 is not the body's
    // length, and the other two have a space in the name and a line break in the value. The client
    // sees them dropped and a computed length of 5, while both Set-Cookie lines stay separate.
    answer.headers.add("Connection", "close");
    answer.headers.add("Content-Length", "99");
    answer.headers.add("X-Bad Name", "1");
    answer.headers.add("X-Bad-Value", "a\nb");
    answer.headers.add("Set-Cookie", "a=1");
    answer.headers.add("Set-Cookie", "b=2");
    server.session.respond(id, std::move(answer));
    talk(client, server);
    const Lines sent = {{":status", "201"}, {"content-type", "text/plain"}, {"set-cookie", "a=1"},
                        {"set-cookie", "b=2"}, {"content-length", "5"}};
    EXPECT_EQ(client.headers[id], sent);
    EXPECT_EQ(client.bodies[id], "hello");
    EXPECT_EQ(client.closed.at(id), NGHTTP2_NO_ERROR);
    EXPECT_EQ(server.session.in_progress(), 0u);
}

TEST(WebHttp2Session, AHostHeaderNamesTheHostOnlyWithoutAnAuthority) {
    Client client;
    Server server;
    client.request({{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {"host", "h.example"}});
    // Authority and `host` agree here, and the request must still end up with a single `host`
    // line.
    client.request({{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "a.example"},
                    {"host", "a.example"}});
    talk(client, server);
    ASSERT_EQ(server.requests.size(), 2u);
    EXPECT_EQ(server.requests[0].second.host, "h.example");
    EXPECT_EQ(server.requests[1].second.host, "a.example");
    for (const auto& [stream, request] : server.requests) {
        const std::vector<WebHeaders::Line> one = {{"host", *request.host}};
        EXPECT_EQ(request.headers.lines(), one);
    }
}

TEST(WebHttp2Session, HeadAndBodilessStatusesSendNoBody) {
    Client client;
    Server server;
    const std::int32_t head = client.get("/", "HEAD");
    const std::int32_t not_modified = client.get("/");
    talk(client, server);
    server.session.respond(head, text_response(200, "hello"));
    server.session.respond(not_modified, text_response(304, "hello"));
    talk(client, server);
    // The answer to HEAD tells the length that GET would have, 5, but carries no body. A 304 drops
    // the length along with the body.
    EXPECT_EQ(client.header(head, "content-length"), "5");
    EXPECT_EQ(client.bodies.count(head), 0u);
    EXPECT_EQ(client.header(not_modified, ":status"), "304");
    EXPECT_EQ(client.header(not_modified, "content-length"), "(none)");
    EXPECT_EQ(client.bodies.count(not_modified), 0u);
}

TEST(WebHttp2Session, ALargeBodyGoesOutUnderFlowControl) {
    Client client;
    Server server;
    const std::int32_t id = client.get("/big");
    talk(client, server);
    // 1 MiB is more than sixteen times the 65535-byte window, so the body can only arrive if the
    // session stops when the window is used up and resumes on each update from the client.
    std::string big(1 << 20, 'x');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
    server.session.respond(id, text_response(200, big));
    talk(client, server);
    // Compared inside EXPECT_TRUE so that a failure does not print both bodies.
    EXPECT_TRUE(client.bodies[id] == big);
}

TEST(WebHttp2Session, AHeaderListPastTheLimitIsAnswered431) {
    Client client;
    Server server({1000, false});
    const std::int32_t big = client.request(
        {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "a"}, {"x-big", std::string(2000, 'v')}});
    talk(client, server);
    // The session answers by itself, and the route never sees the request.
    EXPECT_TRUE(server.requests.empty());
    EXPECT_EQ(client.header(big, ":status"), "431");
    EXPECT_EQ(client.bodies[big], "431 Request Header Fields Too Large");
    // The connection goes on.
    const std::int32_t next = client.get("/");
    talk(client, server);
    // Header compression keeps its state across a connection, so the refused header block must
    // still have been decoded in full for this request to be readable.
    ASSERT_EQ(server.requests.size(), 1u);
    EXPECT_EQ(server.requests[0].first, next);
}

TEST(WebHttp2Session, RequestsInWorkAreBoundedEvenWhenTheirStreamsAreReset) {
    Client client;
    Server server;
    std::vector<std::int32_t> ids;
    for (std::uint32_t i = 0; i < kWebHttp2MaxStreams; ++i) ids.push_back(client.get("/slow"));
    talk(client, server);
    EXPECT_EQ(server.requests.size(), kWebHttp2MaxStreams);
    // A reset closes the stream for the protocol and so frees a place in its count of open
    // streams, but the work on the answer goes on. The session keeps its own count, which only an
    // answer brings down.
    for (std::int32_t id : ids) client.reset(id);
    talk(client, server);
    // Their answers are still being made: a new request is refused.
    EXPECT_EQ(server.session.in_progress(), kWebHttp2MaxStreams);
    const std::int32_t refused = client.get("/");
    talk(client, server);
    // This code tells the client that the request was not processed at all, so it can be sent
    // again.
    EXPECT_EQ(client.closed.at(refused), NGHTTP2_REFUSED_STREAM);
    EXPECT_EQ(server.requests.size(), kWebHttp2MaxStreams);
    // An answer that comes for a reset stream frees its place and is not sent.
    server.session.respond(ids[0], text_response(200, "late"));
    EXPECT_EQ(server.session.in_progress(), kWebHttp2MaxStreams - 1);
    const std::int32_t taken = client.get("/");
    talk(client, server);
    EXPECT_EQ(server.requests.size(), kWebHttp2MaxStreams + 1);
    EXPECT_EQ(server.requests.back().first, taken);
    EXPECT_EQ(client.bodies.count(ids[0]), 0u);
}

TEST(WebHttp2Session, ShutDownAnswersTheStreamsTakenAndThenFinishes) {
    Client client;
    Server server;
    const std::int32_t id = client.get("/");
    talk(client, server);
    server.session.shut_down();
    talk(client, server);
    // GOAWAY names the last stream that was taken, so the client knows that this one will still be
    // answered.
    EXPECT_EQ(client.goaway, id);
    // An answer is owed, so the connection must not be closed yet; it finishes once that answer
    // has gone out.
    EXPECT_FALSE(server.session.finished());
    server.session.respond(id, text_response(200, "last"));
    talk(client, server);
    EXPECT_EQ(client.bodies[id], "last");
    EXPECT_TRUE(server.session.finished());
}

TEST(WebHttp2Session, ABrokenPrefaceEndsTheConnectionAtOnce) {
    Server server;
    const std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    // An HTTP/1.1 request stands where the HTTP/2 preface should be. The session refuses it
    // without writing anything back and needs no further call to be finished.
    EXPECT_FALSE(server.session.receive(junk.data(), junk.size()));
    std::string out;
    server.session.take_output(out, 1 << 20);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(server.session.finished());
}

TEST(WebHttp2Session, ARequestBodyComesAsTheRouteTakesIt) {
    Client client;
    Server server;
    const std::string body = pattern(300000);
    const std::int32_t id = client.post("/upload", body);
    talk(client, server);
    ASSERT_EQ(server.requests.size(), 1u);
    // Unread, the body waits within the stream's window.
    EXPECT_LE(client.uploaded(), 65535u);
    Reading reading;
    server.session.read_body(id, reading.reader());
    // The reader has been given what had already arrived, and the body now waits for the rest.
    // Taking those bytes reopens the stream's window, so the next exchange can bring the
    // remainder.
    EXPECT_EQ(server.session.bodies_waiting(), 1u);
    talk(client, server);
    EXPECT_TRUE(reading.body == body);
    EXPECT_EQ(reading.whole, true);
    EXPECT_EQ(server.session.bodies_waiting(), 0u);
    // A body that came whole before it was read ends at once; so does a
    // request without one.
    const std::int32_t small = client.post("/small", "a=1");
    const std::int32_t none = client.get("/");
    talk(client, server);
    Reading small_reading, none_reading;
    server.session.read_body(small, small_reading.reader());
    server.session.read_body(none, none_reading.reader());
    // No bytes are exchanged between read_body and these checks, so the reader was called, and
    // told the end, inside read_body itself.
    EXPECT_EQ(small_reading.body, "a=1");
    EXPECT_EQ(small_reading.whole, true);
    EXPECT_EQ(none_reading.body, "");
    EXPECT_EQ(none_reading.whole, true);
}

TEST(WebHttp2Session, AnUnreadBodyHoldsUpNoOtherStreamAndGoesWithTheAnswer) {
    Client client;
    Server server;
    // Of these 200000 bytes only one window's worth can arrive while nobody reads them. That would
    // use up the connection's window as well, which all streams share, if the session did not
    // reopen it.
    const std::int32_t unread = client.post("/a", pattern(200000));
    talk(client, server);
    // The connection's window is open again: another body comes whole.
    const std::string second = pattern(150000);
    const std::int32_t read = client.post("/b", second);
    talk(client, server);
    Reading reading;
    server.session.read_body(read, reading.reader());
    talk(client, server);
    EXPECT_TRUE(reading.body == second);
    EXPECT_EQ(reading.whole, true);
    // The answer to the unread one lets the client stop sending it.
    server.session.respond(unread, text_response(200, "early"));
    talk(client, server);
    EXPECT_EQ(client.bodies[unread], "early");
    // The stream closes without an error although the upload was never finished: once its whole
    // answer is sent, a server may end a stream with NO_ERROR to say that the rest is not needed.
    EXPECT_EQ(client.closed.at(unread), NGHTTP2_NO_ERROR);
    // The one left is `/b`: its body was read to the end, but it has had no answer.
    EXPECT_EQ(server.session.in_progress(), 1u);
}

TEST(WebHttp2Session, BodyReadingsThatEndEarly) {
    struct Case {
        const char* name;
        int how;  // 0: the reader stops, 1: the client resets, 2: the server expires it, 3: the answer comes first
        std::optional<bool> whole;
        std::uint32_t closed;  // how the client saw the stream end (after an answer for 0 and 3)
    };
    // `whole` stays unset only where the reader itself stopped; the other three report a body that
    // broke off. CANCEL comes from the client's own reset in one case and from the server in the
    // other.
    const Case cases[] = {
        {"reader stops", 0, std::nullopt, NGHTTP2_NO_ERROR},
        {"client resets", 1, false, NGHTTP2_CANCEL},
        {"expired", 2, false, NGHTTP2_CANCEL},
        {"answered first", 3, false, NGHTTP2_NO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        Server server;
        const std::int32_t id = client.post("/", pattern(200000));
        talk(client, server);
        Reading reading;
        // With 1, the reader gives up after the first piece.
        reading.stop_after = c.how == 0 ? 1 : SIZE_MAX;
        server.session.read_body(id, reading.reader());
        // Only queued here; the server learns of the reset in the exchange below.
        if (c.how == 1) client.reset(id);
        if (c.how == 2) {
            EXPECT_EQ(server.session.bodies_waiting(), 1u);
            // Ends the bodies whose readers still wait for more, which is why the waiting count is
            // checked first.
            server.session.expire_bodies();
        }
        // With `how` 3 the reader is still waiting when the answer is given, and it must be told
        // that no more will come.
        if (c.how == 0 || c.how == 3) server.session.respond(id, text_response(200, "ok"));
        talk(client, server);
        EXPECT_EQ(reading.whole, c.whole);
        // 200000 bytes do not fit into one window, so a reading that ended early cannot have seen
        // them all.
        EXPECT_LT(reading.body.size(), 200000u);
        EXPECT_EQ(server.session.bodies_waiting(), 0u);
        EXPECT_EQ(client.closed.at(id), c.closed);
        // The connection goes on.
        const std::int32_t next = client.get("/next");
        talk(client, server);
        EXPECT_EQ(server.requests.back().first, next);
    }
}

}  // namespace
}  // namespace qv
