// The HTTP/2 session of the web server against nghttp2's client session,
// bytes passed by hand between the two.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "net/web/web_http2_session.h"

namespace qv {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

class Client {
public:
    Client() {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                          const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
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
            if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<Client*>(user)->goaway = frame->goaway.last_stream_id;
            return 0;
        });
        nghttp2_session_client_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~Client() { nghttp2_session_del(session_); }

    std::int32_t request(const Lines& lines) {
        std::vector<nghttp2_nv> nv;
        for (const auto& [n, v] : lines)
            nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                          NGHTTP2_NV_FLAG_NONE});
        return nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), nullptr, nullptr);
    }
    std::int32_t get(const std::string& path, const std::string& method = "GET") {
        return request({{":method", method}, {":scheme", "http"}, {":path", path}, {":authority", "example.com"}});
    }
    void reset(std::int32_t stream) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL); }

    std::string output() {
        std::string out;
        const std::uint8_t* data = nullptr;
        for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;)
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        return out;
    }
    void input(const std::string& bytes) {
        ASSERT_EQ(nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    std::string header(std::int32_t stream, const std::string& name) {
        for (const auto& [n, v] : headers[stream])
            if (n == name) return v;
        return "(none)";
    }

    std::map<std::int32_t, Lines> headers;
    std::map<std::int32_t, std::string> bodies;
    std::map<std::int32_t, std::uint32_t> closed;
    std::optional<std::int32_t> goaway;

private:
    nghttp2_session* session_ = nullptr;
};

// A server session that keeps the requests it is given.
struct Server {
    explicit Server(WebHttp2Settings settings = {})
        : session(settings, [this](std::int32_t stream, WebRequest request) {
              requests.emplace_back(stream, std::move(request));
          }) {}
    WebHttp2Session session;
    std::vector<std::pair<std::int32_t, WebRequest>> requests;
};

// Passes bytes both ways until neither side has more to say.
void talk(Client& client, Server& server) {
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
    const std::vector<WebHeaders::Line> expected = {
        {"host", "example.com:8443"}, {"cookie", "a=1; b=2"}, {"x-one", "1"}};
    EXPECT_EQ(r.headers.lines(), expected);
    EXPECT_EQ(server.session.in_progress(), 1u);

    WebResponse answer = text_response(201, "hello");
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
    std::string big(1 << 20, 'x');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
    server.session.respond(id, text_response(200, big));
    talk(client, server);
    EXPECT_TRUE(client.bodies[id] == big);
}

TEST(WebHttp2Session, AHeaderListPastTheLimitIsAnswered431) {
    Client client;
    Server server({1000, false});
    const std::int32_t big = client.request(
        {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "a"}, {"x-big", std::string(2000, 'v')}});
    talk(client, server);
    EXPECT_TRUE(server.requests.empty());
    EXPECT_EQ(client.header(big, ":status"), "431");
    EXPECT_EQ(client.bodies[big], "431 Request Header Fields Too Large");
    // The connection goes on.
    const std::int32_t next = client.get("/");
    talk(client, server);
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
    for (std::int32_t id : ids) client.reset(id);
    talk(client, server);
    // Their answers are still being made: a new request is refused.
    EXPECT_EQ(server.session.in_progress(), kWebHttp2MaxStreams);
    const std::int32_t refused = client.get("/");
    talk(client, server);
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
    EXPECT_EQ(client.goaway, id);
    EXPECT_FALSE(server.session.finished());
    server.session.respond(id, text_response(200, "last"));
    talk(client, server);
    EXPECT_EQ(client.bodies[id], "last");
    EXPECT_TRUE(server.session.finished());
}

TEST(WebHttp2Session, ABrokenPrefaceEndsTheConnectionAtOnce) {
    Server server;
    const std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_FALSE(server.session.receive(junk.data(), junk.size()));
    std::string out;
    server.session.take_output(out, 1 << 20);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(server.session.finished());
}

}  // namespace
}  // namespace qv
