// One accepted connection's socket, plain or under TLS, as the protocols
// spoken on it use it: raw reads and writes, the connection's own serial
// executor, and one deadline. HTTP/1.1 starts on it and hands it to HTTP/2
// when the connection negotiates that.
//
// Every call is made, and every completion runs, on the connection's
// executor; `post` and `dispatch` reach it from other threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "runtime/io_runtime.h"

namespace qv {

class WebTransport {
public:
    using Clock = std::chrono::steady_clock;
    // `ok` is false when the socket failed or the peer closed it.
    using Transferred = std::function<void(bool ok, std::size_t bytes)>;

    virtual ~WebTransport() = default;

    virtual bool tls() const noexcept = 0;
    // The application protocol TLS settled on ("h2", "http/1.1"); empty
    // without TLS or without ALPN.
    virtual std::string_view alpn() const = 0;

    // Reads what has arrived, at most `size` bytes.
    virtual void read_some(char* data, std::size_t size, Transferred done) = 0;
    // Writes all `size` bytes (which stay where they are until `done`). A
    // write that makes no progress for the connection's write time limit
    // closes the socket (and fails).
    virtual void write(const char* data, std::size_t size, Transferred done) = 0;

    // The context the executor runs on, for waits that deliver there.
    virtual IoContext& io_context() = 0;
    virtual void post(std::function<void()> work) = 0;
    // Runs `work` at once when called on the executor, else posts it.
    virtual void dispatch(std::function<void()> work) = 0;

    // The handler of the deadline, run on the executor when the clock
    // passes it.
    virtual void on_deadline(std::function<void()> expired) = 0;
    // Sets the deadline (none: no deadline). The clock is looked at only
    // when the deadline waited for passes, so a deadline moved later costs
    // nothing; one moved earlier than the one waited for takes effect when
    // that one passes.
    virtual void set_deadline(std::optional<Clock::time_point> deadline) = 0;

    // The protocol's goodbye (TLS close_notify; end of sending on a plain
    // socket), then `done`, whatever happened.
    virtual void shutdown(std::function<void()> done) = 0;
    // Closes the socket at once; pending reads and writes fail, the
    // deadline is dropped.
    virtual void close() = 0;
};

}  // namespace qv
