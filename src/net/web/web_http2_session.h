// The server's side of one HTTP/2 connection on nghttp2's session, without
// I/O: the bytes received go in, the bytes to send come out, each request
// whose header block has arrived goes to `on_request` as the same
// WebRequest an HTTP/1.1 connection makes, its body is read when the route
// asks for it, and `respond` answers it.
//
// Request bodies are under flow control: what arrives before the route
// reads it waits (at most one stream window each), and the client may send
// more only as the route takes it. A body the route leaves unread is
// dropped when the answer goes.
//
// What it holds a client to: at most kWebHttp2MaxStreams requests in work
// at once (streams the client reset whose answer is still being made
// count too; more are refused), a header list of at most `header_limit`
// (answered 431, as HTTP/1.1 does), a 4096-byte HPACK table either way,
// and rapid resets and CONTINUATION floods end the connection.
//
// Not thread-safe: the connection calls it on its own executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/web/web_exchange.h"

namespace qv {

inline constexpr std::uint32_t kWebHttp2MaxStreams = 100;

using WebHttp2Clock = std::chrono::steady_clock;

struct WebHttp2Settings {
    std::uint32_t header_limit = 65536;  // names, values and 32 per line, as SETTINGS_MAX_HEADER_LIST_SIZE counts
    bool tls = false;                    // the request's scheme is "https"
};

// Who reads a request's body: `piece` takes each piece in order (false:
// read no more, the rest is dropped), then `end` is told once whether the
// body came whole (false: the stream ended first). Both are called from
// inside the session's calls and must not call it back.
struct WebHttp2BodyReader {
    std::function<bool(std::string_view piece)> piece;
    std::function<void(bool whole)> end;
};

class WebHttp2Session {
public:
    using OnRequest = std::function<void(std::int32_t stream, WebRequest request)>;

    WebHttp2Session(const WebHttp2Settings& settings, OnRequest on_request);
    ~WebHttp2Session();
    WebHttp2Session(const WebHttp2Session&) = delete;
    WebHttp2Session& operator=(const WebHttp2Session&) = delete;

    // Takes received bytes (the client's preface first); false once the
    // connection must end (a GOAWAY may wait in the output).
    bool receive(const char* data, std::size_t size);
    // Appends what is ready to send, until `out` holds about `most` bytes.
    void take_output(std::string& out, std::size_t most);
    // Reads the body of a stream `on_request` gave (what has arrived at
    // once); a stream already gone ends it at once, not whole.
    void read_body(std::int32_t stream, WebHttp2BodyReader reader);
    // Body readings waiting for more of their body.
    std::size_t bodies_waiting() const;
    // Resets the streams whose body reading waits (their client stopped
    // sending); their readers are told the body did not come whole.
    void expire_bodies();
    // The oldest of the last moments at which an answer being sent moved on
    // (its body's bytes were handed out); none when no answer is being sent.
    std::optional<WebHttp2Clock::time_point> answers_moved() const;
    // Resets the streams whose answer has not moved on since `before` (the
    // client holds its window shut).
    void expire_answers(WebHttp2Clock::time_point before);
    // Answers a stream `on_request` gave, the body left out for HEAD;
    // nothing when the client has reset the stream meanwhile.
    void respond(std::int32_t stream, WebResponse response);
    // GOAWAY: no stream past those already taken; they are still answered.
    void shut_down();
    // Nothing more to read or send: the connection can close.
    bool finished() const;
    // Requests given to `on_request` whose answer is not complete (a reset
    // stream whose answer has not come yet among them).
    std::size_t in_progress() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qv
