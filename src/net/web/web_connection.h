// What a web service shares with the connections it accepted, and how it
// reaches them: every connection is registered while it lives, so that the
// service can bound how many there are and its end can finish them all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/runtime/socket_address.h"
#include "runtime/io_runtime.h"

namespace boost::asio::ssl {
class context;
}

namespace qv {

class WebRouter;

class WebConnection {
public:
    virtual ~WebConnection() = default;
    // Ends the connection from any thread; what it is doing fails and stops.
    virtual void close() = 0;
    // From any thread: takes no new request, answers those already begun,
    // then ends.
    virtual void finish() = 0;
};

// The live connections of one service, at most `limit` at a time.
class WebConnections {
public:
    explicit WebConnections(std::size_t limit) : limit_(limit) {}
    // None when `limit` connections live or the service is ending (the
    // caller then closes its own socket at once).
    std::optional<std::uint64_t> add(std::weak_ptr<WebConnection> connection);
    // The connection under `id` is now `connection` (the protocol changed);
    // false when the service is ending (it asked the old one to finish).
    bool replace(std::uint64_t id, std::weak_ptr<WebConnection> connection);
    void remove(std::uint64_t id);
    // Refuses later connections and asks every live one to finish;
    // `ended` runs once (on the thread that removes the last one, or at
    // once) when none is left.
    void finish_all(std::function<void()> ended);
    // Closes every live connection and refuses later ones; the `ended` of
    // finish_all no longer runs.
    void close_all();
    std::size_t count() const;

private:
    std::vector<std::shared_ptr<WebConnection>> refuse_and_take();

    mutable std::mutex mutex_;
    std::size_t limit_;
    bool closed_ = false;
    std::uint64_t next_ = 1;
    std::unordered_map<std::uint64_t, std::weak_ptr<WebConnection>> live_;
    std::function<void()> ended_;
};

struct WebServeContext {
    std::shared_ptr<const WebRouter> router;
    std::shared_ptr<boost::asio::ssl::context> tls;  // none: plain HTTP
    std::chrono::milliseconds header_timeout{30000};
    // A write (or an answer held back by HTTP/2 flow control) that makes no
    // progress for this long ends its connection (its stream): the I/O time limit.
    std::chrono::milliseconds write_timeout{30000};
    // What a request's header section may hold: the bytes the HTTP/1.1
    // parser reads, the header list (names, values and 32 per line) one
    // HTTP/2 header block decodes to.
    std::uint32_t header_limit = 0;
    // How much of a body no route read is read and dropped to keep the connection.
    std::uint64_t body_drain_limit = 0;
    std::shared_ptr<WebConnections> connections;
};

// Serves the accepted socket `fd` (now owned) on `io`, a loop that one
// thread runs, called on that thread; over TLS when the context has it: HTTP/2 when TLS settles on "h2" or
// a plain connection opens with HTTP/2's connection preface, else HTTP/1.1.
void web_http1_serve(IoContext& io, int fd, std::shared_ptr<const WebServeContext> context);

class WebTransport;

// Where an HTTP/2 connection starts: the transport it takes over, the
// connection's registration, its addresses and the bytes already read.
struct WebHttp2Start {
    std::shared_ptr<WebTransport> transport;
    std::uint64_t id = 0;
    std::optional<SocketAddress> local;
    std::optional<SocketAddress> remote;
    std::string_view received;
};

// Speaks HTTP/2 on the transport (on its executor) from now on.
void web_http2_serve(std::shared_ptr<const WebServeContext> context, WebHttp2Start start);

}  // namespace qv
