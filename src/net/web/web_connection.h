// What a web service shares with the connections it accepted, and how it
// reaches them: every connection is registered while it lives so that the
// service's end can close them all.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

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
};

// The live connections of one service.
class WebConnections {
public:
    // None once the service has closed them all (the caller then closes its own).
    std::optional<std::uint64_t> add(std::weak_ptr<WebConnection> connection);
    void remove(std::uint64_t id);
    // Closes every registered connection and refuses later ones.
    void close_all();
    std::size_t count() const;

private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::uint64_t next_ = 1;
    std::unordered_map<std::uint64_t, std::weak_ptr<WebConnection>> live_;
};

struct WebServeContext {
    std::shared_ptr<const WebRouter> router;
    std::shared_ptr<boost::asio::ssl::context> tls;  // none: plain HTTP
    std::chrono::milliseconds header_timeout{30000};
    std::uint32_t header_limit = 0;  // what the HTTP/1.1 parser may read of a request's header section
    // How much of a body no route read is read and dropped to keep the connection.
    std::uint64_t body_drain_limit = 0;
    std::shared_ptr<WebConnections> connections;
};

// Serves the accepted socket `fd` (now owned) with HTTP/1.1, over TLS when
// the context has it, on a strand of `io` of its own.
void web_http1_serve(IoContext& io, int fd, std::shared_ptr<const WebServeContext> context);

}  // namespace qv
