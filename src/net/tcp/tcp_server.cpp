/*
 * Serves accepted TCP connections: registers each one, announces it, and runs a ReadTask and a
 * WriteTask that share it through AcceptedConnection. Received bytes leave as events through the
 * NetEventSender. Writes come in through tcp_accepted_write, which sends straight to the
 * descriptor when no earlier write is pending and otherwise queues for WriteTask and waits for its
 * reply. Both tasks use the socket on its strand, while the direct writers reach the descriptor
 * under the mutex of TcpAcceptedWriter. A shared closed flag tells all sides that the connection
 * is over, and the socket closes when both tasks have let go.
 */
#include "net/tcp/tcp_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/runtime/idle_limit.h"
#include "net/runtime/net_event_queue.h"
#include "net/runtime/net_listener.h"
#include "net/runtime/net_messages.h"
#include "net/runtime/net_runtime_state.h"
#include "net/runtime/net_settings.h"
#include "net/runtime/net_task.h"
#include "net/runtime/socket_address.h"
#include "net/tcp/tcp_state_table.h"
#include "net/tcp/tcp_stream_options.h"
#include "runtime/io_runtime.h"
#include "runtime/net_handle.h"

namespace qv {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The most bytes one data event carries; what a peer sends in one piece may reach the script as
// several events.
constexpr std::size_t kReadChunk = 8192;

// The settings a server works under, read when it starts.
struct ServerLimits {
    std::uint64_t connection_limit = 0;
    // Caps the read buffer here; the size of outgoing writes is checked in tcp_client_write.
    std::uint64_t message_limit = 0;
    // Given to make_write_queue for each connection, so one slow peer cannot fill the queue of
    // another.
    std::uint64_t write_queue_limit = 0;
    std::uint64_t idle_ttl_ms = 0;
};

// The connection is left out for failures of accepting, where no usable connection exists to name.
NetEvent tcp_error(std::string message, std::uint64_t server, std::optional<std::uint64_t> connection) {
    return net_error_event(NetEventKind::TcpError, std::move(message), server, connection);
}

// What the read and write tasks of one accepted connection share; the socket
// closes when both have let go of it, after the direct writers have lost it.
struct AcceptedConnection {
    AcceptedConnection(tcp::socket s, std::string peer_text, ClosedFlag flag, NetEventSender events_sender,
                       std::uint64_t server_id, std::uint64_t connection_id,
                       std::shared_ptr<TcpAcceptedWriter> direct_writer)
        : socket(std::move(s)),
          peer(std::move(peer_text)),
          closed(std::move(flag)),
          sender(events_sender),
          server(server_id),
          id(connection_id),
          direct(std::move(direct_writer)) {}
    AcceptedConnection(const AcceptedConnection&) = delete;
    AcceptedConnection& operator=(const AcceptedConnection&) = delete;
    // Runs before the socket member is destroyed, so the descriptor is withdrawn while it is still
    // open. Otherwise a direct writer could send to a number the system has meanwhile given to
    // another file. Taking the mutex also waits for a send in progress.
    ~AcceptedConnection() {
        std::lock_guard lock(direct->mutex);
        direct->fd = -1;
    }
    // A queued write is answered: the direct path may be open again.
    void answered() {
        std::lock_guard lock(direct->mutex);
        // Pairs with the increment in tcp_accepted_write; the test keeps the count from going
        // below zero.
        if (direct->unanswered > 0) --direct->unanswered;
    }
    tcp::socket socket;  // used on its strand only (the direct writers use its descriptor)
    const std::string peer;
    const ClosedFlag closed;
    const NetEventSender sender;
    const std::uint64_t server;
    const std::uint64_t id;
    // Shared with the table entry, so it can outlive this connection; a writer that comes late
    // finds fd at -1.
    const std::shared_ptr<TcpAcceptedWriter> direct;
};

// Keeps one read outstanding at a time: next starts it, read_done posts its data and calls next
// again, until one of the paths reaches end. The pending handlers hold the task alive.
class ReadTask : public std::enable_shared_from_this<ReadTask> {
public:
    ReadTask(std::shared_ptr<AcceptedConnection> c, std::uint64_t message_limit, std::uint64_t idle_ms,
             IoDone<std::monostate> done)
        : conn_(std::move(c)),
          buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(message_limit, kReadChunk))),
          idle_ms_(idle_ms),
          idle_timer_(conn_->socket.get_executor()),
          done_(std::move(done)) {}

    void start() {
        auto self = shared_from_this();
        asio::dispatch(conn_->socket.get_executor(), [self] { self->next(); });
    }

private:
    void next() {
        if (conn_->closed->load()) return end();
        // Each read gets a number of its own. Read 1 runs as generation 1, read_done raises it to
        // 2 and the next read runs as 3, so a late expiry for 1 matches nothing.
        const std::uint64_t generation = ++generation_;
        if (const auto limit = net_idle_limit(idle_ms_)) {
            idle_timer_.expires_after(*limit);
            idle_timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
                // Cancelling a timer cannot recall an expiry that is already queued. The
                // generation test stops such a handler from cancelling the next read, or from
                // using conn_ after end has reset it.
                if (ec || generation != self->generation_) return;
                self->idle_ = true;
                boost::system::error_code ignored;
                // Only cancels the read; the task goes on in read_done, which sees idle_ and
                // reports the reason.
                self->conn_->socket.cancel(ignored);
            });
        }
        conn_->socket.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](
                                                                 const boost::system::error_code& ec, std::size_t n) {
            self->read_done(ec, n);
        });
    }

    void read_done(const boost::system::error_code& ec, std::size_t n) {
        ++generation_;
        idle_timer_.cancel();
        // Tested before ec, because the cancelled read completes with an error that would
        // otherwise be reported as a read failure. The script gets the idle error and then, if the
        // flag was still clear, the closed event.
        if (idle_) {
            conn_->sender.push(tcp_error("tcp: Connection idle for more than " + std::to_string(idle_ms_) +
                                             " milliseconds",
                                         conn_->server, conn_->id));
            return end();
        }
        if (ec == asio::error::eof) return end();
        if (ec) {
            // Once the flag is set, by a script's close or a failed write, a read error is a
            // consequence of that and is not reported.
            if (!conn_->closed->load())
                conn_->sender.push(tcp_error(net_op_error_text("tcp.read", net_io_error(ec)), conn_->server, conn_->id));
            return end();
        }
        // Nothing reaches the script after its own close.
        if (conn_->closed->load()) return end();
        NetEvent data = net_event(NetEventKind::TcpData, std::nullopt, conn_->id);
        data.text = conn_->peer;
        // Copies just the n bytes received, as the buffer is used again by the next read.
        data.payload.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
        // A script that cannot keep up loses the connection, not the data's order.
        if (!conn_->sender.push(std::move(data))) return end();
        next();
    }

    void end() {
        // The exchange both sets the flag and tells whether it was set before. The closed event is
        // posted only by an end that comes first, so a script's own close or a reported write
        // failure is not followed by one.
        const bool closed_before = conn_->closed->exchange(true);
        tcp_connection_remove(conn_->id);
        if (!closed_before) {
            NetEvent closed = net_event(NetEventKind::TcpClosed, std::nullopt, conn_->id);
            closed.text = conn_->peer;
            (void)conn_->sender.push(std::move(closed));
        }
        // Lets go of the connection before completion is reported; no handler may use conn_ after
        // this.
        conn_.reset();
        done_(std::monostate{});
    }

    std::shared_ptr<AcceptedConnection> conn_;
    Bytes buffer_;
    const std::uint64_t idle_ms_;
    asio::steady_timer idle_timer_;
    std::uint64_t generation_ = 0;  // tells the current read's idle timer from earlier ones
    bool idle_ = false;
    IoDone<std::monostate> done_;
};

// Sends queued requests one at a time, in queue order. It runs on the same strand as ReadTask, so
// the two never use the socket at the same moment.
class WriteTask : public std::enable_shared_from_this<WriteTask> {
public:
    WriteTask(std::shared_ptr<AcceptedConnection> c, WriteQueueReceiver<TcpWriteRequest> queue,
              IoDone<std::monostate> done)
        : conn_(std::move(c)), queue_(std::move(queue)), done_(std::move(done)) {}

    void start() {
        auto self = shared_from_this();
        asio::dispatch(conn_->socket.get_executor(), [self] { self->next(); });
    }

private:
    void next() {
        std::optional<TcpWriteRequest> request = queue_.try_take();
        if (!request) {
            if (queue_.ended()) return end();
            auto self = shared_from_this();
            // The post brings the wake-up onto the strand whatever thread signals it. next then
            // tries the queue again and does not assume that a request is there.
            queue_.when_ready([self] { asio::post(self->conn_->socket.get_executor(), [self] { self->next(); }); });
            return;
        }
        if (std::holds_alternative<TcpWriteClose>(*request)) {
            conn_->closed->store(true);
            boost::system::error_code ignored;
            // The peer sees the end of the stream, while ReadTask can still be waiting on its own
            // read and holds the socket open until that ends.
            conn_->socket.shutdown(tcp::socket::shutdown_send, ignored);
            return end();
        }
        // Shared with the handler, since the bytes and the reply must last until the write
        // completes.
        auto data = std::make_shared<TcpWriteData>(std::get<TcpWriteData>(std::move(*request)));
        // Drains the queue after a close or a failed write: the writers still waiting get an
        // answer at once instead of running into their time limit.
        if (conn_->closed->load()) {
            conn_->answered();
            data->reply.answer(fail(net_closed_error_text("tcp.write", "connection")));
            return next();
        }
        asio::async_write(conn_->socket, asio::buffer(data->bytes),
                          [self = shared_from_this(), data](const boost::system::error_code& ec, std::size_t n) {
                              self->written(*data, ec, n);
                          });
    }

    void written(TcpWriteData& data, const boost::system::error_code& ec, std::size_t n) {
        // Counted down before the reply is given, so a caller that writes again as soon as it is
        // woken can find the direct path open.
        conn_->answered();
        if (ec) {
            std::string text = net_op_error_text("tcp.write", net_io_error(ec));
            // With the flag set, the requests behind this one are answered as closed. Sending them
            // after a write that failed part of the way would leave a gap in the stream.
            conn_->closed->store(true);
            conn_->sender.push(tcp_error(text, conn_->server, conn_->id));
            data.reply.answer(fail(std::move(text)));
        } else {
            data.reply.answer(static_cast<std::uint64_t>(n));
        }
        next();
    }

    void end() {
        // Callers whose replies are dropped this way learn of it through the dropped flag in
        // tcp_accepted_write.
        queue_.close();  // whatever is still queued goes unanswered
        conn_.reset();
        done_(std::monostate{});
    }

    std::shared_ptr<AcceptedConnection> conn_;
    WriteQueueReceiver<TcpWriteRequest> queue_;
    IoDone<std::monostate> done_;
};

// Registers one accepted connection and starts its tasks; what fails is
// posted as the server's error, and the socket closes.
void register_connection(IoContext& context, UniqueFd fd, const SocketAddress& peer, std::uint64_t server,
                         const NetEventSender& sender, const ServerLimits& limits) {
    // A strand for each connection: its two tasks exclude one another, while different connections
    // can proceed in parallel.
    tcp::socket socket(asio::make_strand(context));
    boost::system::error_code ec;
    // assign only borrows the number until it succeeds; on failure fd still owns the descriptor.
    socket.assign(peer.is_v6() ? tcp::v6() : tcp::v4(), fd.get(), ec);
    if (ec) {
        sender.push(tcp_error(net_op_error_text("tcp.accept", net_io_error(ec)), server, std::nullopt));
        return;
    }
    (void)fd.release();  // the socket has it now
    auto [writer, queue] = make_write_queue<TcpWriteRequest>(limits.write_queue_limit);
    // One flag shared by the table entry, the direct writer and both tasks, so a close seen by one
    // is seen by all.
    ClosedFlag flag = make_closed_flag();
    TcpConnectionEntry entry;
    entry.kind = TcpConnectionKind::Accepted;
    entry.writer = std::move(writer);
    entry.closed = flag;
    auto direct = std::make_shared<TcpAcceptedWriter>(socket.native_handle(), flag, sender, server);
    entry.direct = direct;
    // Comes before the announcement because the event carries the id, and the script may use that
    // id as soon as it sees the event.
    auto id = tcp_connection_insert(std::move(entry), limits.connection_limit);
    if (!id) {
        sender.push(tcp_error(std::move(id).error(), server, std::nullopt));
        return;  // the socket closes here
    }
    tcp_stream_set_options(socket.native_handle());
    // From here on the connection owns the socket and takes the descriptor
    // from the direct writers before it closes it.
    auto conn = std::make_shared<AcceptedConnection>(std::move(socket), peer.text(), flag, sender, server, id.value(),
                                                     direct);
    // Pushed before ReadTask starts, so that the script hears of the connection before its first
    // data.
    NetEvent announced = net_event(NetEventKind::TcpAccepted, server, id.value());
    announced.text = conn->peer;
    if (!sender.push(std::move(announced))) {
        tcp_connection_remove(id.value());
        sender.push(tcp_error(net_queue_full_text("tcp.accept"), server, std::nullopt));
        return;
    }
    // On failure the entry is removed again, so the table does not keep a connection that nobody
    // serves.
    if (auto started = net_spawn_task<WriteTask>(conn, std::move(queue)); !started) {
        tcp_connection_remove(id.value());
        sender.push(tcp_error("tcp.accept: failed to start client write task: " + started.error(), server,
                              std::nullopt));
        return;
    }
    if (auto started = net_spawn_task<ReadTask>(conn, limits.message_limit, limits.idle_ttl_ms); !started) {
        tcp_connection_remove(id.value());
        sender.push(tcp_error("tcp.accept: failed to start client read task: " + started.error(), server,
                              std::nullopt));
    }
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds wait) {
    const auto now = std::chrono::steady_clock::now();
    // Adding a huge wait to now would overflow the clock, so a wait longer than the time left to
    // its maximum becomes that maximum.
    if (wait > std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now))
        return std::chrono::steady_clock::time_point::max();
    return now + wait;
}

// What the socket takes of `bytes` at once, without waiting: the number of
// bytes, or the error number of a failed send.
Result<std::size_t, int> send_now(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_DONTWAIT makes this one call non-blocking whatever the socket's mode. MSG_NOSIGNAL
        // turns a send to a peer that is gone into an EPIPE error instead of a SIGPIPE, which by
        // default ends the process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(errno);
        // The socket's send buffer is full, which is no failure: the count so far, possibly 0,
        // tells the caller how much is left to queue.
        break;
    }
    return sent;
}

}  // namespace

// Sends what it can at once and queues the rest. Of 10000 bytes the socket may take 4000 directly;
// the other 6000 go to WriteTask, whose reply of 6000 plus the 4000 gives 10000.
Result<std::uint64_t> tcp_accepted_write(std::uint64_t id, const TcpConnectionEntry& entry,
                                         std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    // Held until the rest is queued, so that the queue's order is the order
    // in which the writers came.
    std::unique_lock<std::mutex> lock;
    if (TcpAcceptedWriter* direct = entry.direct.get()) {
        lock = std::unique_lock(direct->mutex);
        // Tested again under the mutex, since the connection can have closed after the caller's
        // own test or while this writer waited its turn.
        if (direct->closed->load()) return fail(net_closed_error_text("tcp.write", "connection"));
        // Earlier bytes may still be with WriteTask while unanswered is above 0, and a direct send
        // would overtake them or land in their middle.
        if (direct->unanswered == 0 && direct->fd >= 0) {
            auto now = send_now(direct->fd, bytes);
            if (!now) {
                // Released before the event is pushed, so other writers and the tasks are not held
                // up by the event queue.
                lock.unlock();
                std::string text = net_op_error_text("tcp.write", NetIoError::from_errno(now.error()));
                direct->closed->store(true);
                direct->sender.push(tcp_error(text, direct->server, id));
                return fail(std::move(text));
            }
            sent = now.value();
            if (sent == bytes.size()) return static_cast<std::uint64_t>(sent);
        }
    }
    // The rest waits for the write task, after whatever is queued before it.
    auto reply = std::make_shared<TcpWriteReply>();
    TcpWriteRequest request = TcpWriteData{Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(sent), bytes.end()),
                                           TcpWriteReplySender(reply)};
    const WriteQueueOutcome outcome = write_queue_try_send(entry.writer, request);
    // Raised under the mutex that answered also takes, so WriteTask cannot count a request down
    // before it has been counted up.
    if (outcome == WriteQueueOutcome::Queued && entry.direct) ++entry.direct->unanswered;
    // Must come before the wait below: WriteTask needs this mutex in answered before it gives the
    // reply, so a writer that kept it would wait until its time limit.
    if (lock.owns_lock()) lock.unlock();
    switch (outcome) {
        case WriteQueueOutcome::Queued: break;
        case WriteQueueOutcome::Full: return fail(net_write_queue_full_text("tcp.write"));
        case WriteQueueOutcome::Closed: return fail(net_closed_error_text("tcp.write", "connection"));
    }
    const std::chrono::milliseconds limit = io_default_timeout();
    bool dropped = false;
    if (auto answer = reply->wait_until(deadline_after(limit), dropped)) {
        if (!*answer) return std::move(*answer);
        // The reply counts only the queued part; the bytes sent directly are added to it.
        return answer->value() + sent;
    }
    if (dropped) return fail(net_closed_error_text("tcp.write", "connection"));
    // The time limit ends only the wait. The request stays counted in unanswered until WriteTask
    // answers it, so later writes keep to the queue and the order holds.
    return fail("tcp.write: operation timed out after " + std::to_string(limit.count()) + " milliseconds");
}

Result<Value> tcp_listen(const std::string& bind) {
    // What the shared listener code needs to know of TCP: the name, the event and value kinds, and
    // how a server enters and leaves the table.
    static constexpr ServerKind kTcp{"tcp", NetEventKind::TcpError, ValueKind::TcpServer, tcp_server_register,
                                     tcp_server_remove};
    // Called with the new server's id, sender and settings, it returns the handler for accepted
    // descriptors. The handler copies the limits, so it does not depend on the settings object
    // staying alive.
    return net_server_listen(kTcp, bind, [](std::uint64_t server, const NetEventSender& sender, const NetSettings& s) {
        const ServerLimits limits{s.connection_limit, s.message_limit, s.write_queue_limit, s.idle_ttl_ms};
        return [server, sender, limits](IoContext& context, UniqueFd fd, const SocketAddress& peer) {
            register_connection(context, std::move(fd), peer, server, sender, limits);
        };
    });
}

Result<Value> tcp_server_close(std::uint64_t id) {
    // Acts on the servers table alone; accepted connections have entries of their own and are
    // closed through tcp_client_close.
    return net_server_closed(locked_mark_closed(tcp_state_table(), &TcpStateTable::servers, id, kTcpStatePoisoned));
}

}  // namespace qv
