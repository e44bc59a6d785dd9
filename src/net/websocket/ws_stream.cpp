#include "net/websocket/ws_stream.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/runtime/idle_limit.h"
#include "net/runtime/net_messages.h"
#include "net/runtime/net_runtime_state.h"
#include "net/runtime/net_task.h"
#include "net/runtime/socket_address.h"
#include "net/tcp/tcp_stream_options.h"
#include "net/websocket/ws_frame_scan.h"

#include <sys/socket.h>

#include <algorithm>

namespace qv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// What the transport of a connection and its tasks share, on the socket's
// strand: the scan of the frames received, and how the close frame this
// side sends ends the connection.
struct WsTransportState {
    tcp::socket* socket = nullptr;  // null once the transport is gone
    std::optional<WsFrameScan> incoming;  // from the end of the opening handshake
    bool masked = false;           // frames sent are masked: the client side
    bool cut_after_close = false;  // the close frame sent ends the TCP connection at once
    bool refuse_close = false;     // the peer's close code is invalid: answer 1002, not its echo
    std::size_t close_left = 0;    // bytes of a cutting close frame still being written
    std::uint8_t refusal[8] = {};

    // Our close frame is written: the peer sees the end of the stream now,
    // and reads waiting on this side end too.
    void cut() {
        if (!socket) return;
        error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
    }

    // The length of the close frame that begins `buffers` (the protocol
    // layer writes one as a single buffer) when it must end the
    // connection; 0 otherwise.
    template <class Buffers>
    std::size_t cutting_close_bytes(const Buffers& buffers) const {
        if ((!cut_after_close && !refuse_close) || close_left > 0) return 0;
        std::uint8_t head[2];
        if (asio::buffer_copy(asio::buffer(head), buffers) < 2 || head[0] != 0x88) return 0;
        const std::size_t frame = 2 + (head[1] & 0x7F) + ((head[1] & 0x80) ? 4 : 0);
        return std::min(frame, asio::buffer_size(buffers));
    }

    // A close frame with the protocol-error code 1002 (masked with a zero
    // key on the client side); its length.
    std::size_t write_refusal() {
        std::size_t n = 0;
        refusal[n++] = 0x88;
        refusal[n++] = masked ? 0x82 : 0x02;
        if (masked)
            for (int i = 0; i < 4; ++i) refusal[n++] = 0;
        refusal[n++] = 0x03;
        refusal[n++] = 0xEA;
        return n;
    }
};

// The TCP socket under a WebSocket stream, seen by the protocol layer as
// its next layer: it scans the frame headers that arrive, replaces an echo
// of an invalid close code by 1002, and ends the TCP connection right
// after a close frame this side sends to end a connection (and at the end
// of every closing handshake, in place of waiting for the peer's end).
class WsTransport {
public:
    using executor_type = tcp::socket::executor_type;
    using next_layer_type = tcp::socket;
    using lowest_layer_type = tcp::socket;

    explicit WsTransport(tcp::socket socket)
        : socket_(std::move(socket)), state_(std::make_shared<WsTransportState>()) {
        state_->socket = &socket_;
    }
    WsTransport(WsTransport&&) = delete;
    ~WsTransport() { state_->socket = nullptr; }

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    tcp::socket& next_layer() noexcept { return socket_; }
    tcp::socket& lowest_layer() noexcept { return socket_; }
    const std::shared_ptr<WsTransportState>& state() const noexcept { return state_; }

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return asio::async_initiate<Handler, void(error_code, std::size_t)>(
            [](auto h, std::shared_ptr<WsTransportState> state, const Buffers& buffers) {
                auto ex = asio::get_associated_executor(h, state->socket->get_executor());
                state->socket->async_read_some(
                    buffers, asio::bind_executor(ex, [state, buffers, h = std::move(h)](error_code ec,
                                                                                          std::size_t n) mutable {
                        if (state->incoming)
                            for (const auto piece : beast::buffers_range(beast::buffers_prefix(n, buffers)))
                                state->incoming->feed(static_cast<const std::uint8_t*>(piece.data()), piece.size());
                        std::move(h)(ec, n);
                    }));
            },
            handler, state_, buffers);
    }

    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        return asio::async_initiate<Handler, void(error_code, std::size_t)>(
            [](auto h, std::shared_ptr<WsTransportState> state, const Buffers& buffers) {
                auto ex = asio::get_associated_executor(h, state->socket->get_executor());
                const std::size_t close_bytes = state->cutting_close_bytes(buffers);
                if (close_bytes > 0 && state->refuse_close) {
                    const std::size_t n = state->write_refusal();
                    asio::async_write(*state->socket, asio::buffer(state->refusal, n),
                                      asio::bind_executor(ex, [state, close_bytes, h = std::move(h)](
                                                                  error_code ec, std::size_t) mutable {
                                          if (!ec) state->cut();
                                          std::move(h)(ec, ec ? 0 : close_bytes);
                                      }));
                    return;
                }
                state->close_left = close_bytes;
                state->socket->async_write_some(
                    buffers, asio::bind_executor(ex, [state, h = std::move(h)](error_code ec, std::size_t n) mutable {
                        if (!ec && state->close_left > 0) {
                            state->close_left -= std::min(n, state->close_left);
                            if (state->close_left == 0) state->cut();
                        }
                        std::move(h)(ec, n);
                    }));
            },
            handler, state_, buffers);
    }

    // The end of the connection: no more to send, what has arrived already
    // read and dropped (so that closing sends no reset ahead of our close
    // frame), closed.
    void finish() {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        if (socket_.is_open()) {
            char drop[16384];
            for (int i = 0; i < 16 && ::recv(socket_.native_handle(), drop, sizeof drop, MSG_DONTWAIT) > 0; ++i) {
            }
        }
        socket_.close(ignored);
    }

private:
    tcp::socket socket_;
    std::shared_ptr<WsTransportState> state_;
};

// The protocol layer ends every connection through this: at once, without
// waiting for the peer to end its side.
template <class Handler>
void async_teardown(beast::role_type, WsTransport& transport, Handler&& handler) {
    transport.finish();
    asio::post(transport.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

void teardown(beast::role_type, WsTransport& transport, error_code& ec) {
    transport.finish();
    ec = {};
}

// One open connection's stream, shared by its read and write tasks; all of
// its work runs on the socket's strand.
struct WsConnection {
    explicit WsConnection(tcp::socket socket) : ws(std::move(socket)) {}
    websocket::stream<WsTransport> ws;
    WsTransportState& transport() { return *ws.next_layer().state(); }
};

struct WsClientStream {
    std::shared_ptr<WsConnection> connection;
};

namespace {

// The protocol layer's settings for both kinds of connection: a message
// written as one frame through a 128 KiB buffer; the message limit is its
// read message maximum, so that nothing past the limit is buffered (the
// connection is closed with 1009). Unmasked frames from clients are
// refused, as the protocol requires.
constexpr std::size_t kWriteBufferBytes = 128u << 10;
// A read buffer that grew past this for a large message is given back after it.
constexpr std::size_t kReadBufferKeep = 128u << 10;

constexpr std::string_view kRouteRefused =
    "HTTP/1.1 404 Not Found\r\n"
    "Server: QV\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 30\r\n"
    "Connection: close\r\n"
    "\r\n"
    "WebSocket route does not exist";

void post_error(const NetEventSender& sender, std::string message, std::optional<std::uint64_t> server,
                std::optional<std::uint64_t> connection) {
    (void)sender.push(net_error_event(NetEventKind::WsError, std::move(message), server, connection));
}

// Once the opening handshake is done. The closing handshake (ours or the
// peer's) must end within the I/O time limit, else the socket is closed.
void configure_open(websocket::stream<WsTransport>& ws) {
    ws.auto_fragment(false);
    ws.write_buffer_bytes(kWriteBufferBytes);
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = io_default_timeout();
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
}

// The errors after which a connection simply ends: the peer's close
// frame, the end of the stream, and work stopped because the stream had
// ended already.
bool is_ending(const error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::operation_aborted;
}

std::string error_text(const error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return net_error_text(net_io_error(ec));
    return ec.message();
}

class ReadTask : public std::enable_shared_from_this<ReadTask> {
public:
    ReadTask(std::shared_ptr<WsConnection> connection, std::optional<std::uint64_t> server, std::uint64_t id,
             std::string peer, NetEventSender sender, ClosedFlag closed, WriteQueueSender<WsOutbound> writer,
             std::uint64_t message_limit, std::uint64_t idle_ms, bool counted, IoDone<std::monostate> done)
        : conn_(std::move(connection)),
          server_(server),
          id_(id),
          peer_(std::move(peer)),
          sender_(sender),
          closed_(std::move(closed)),
          writer_(std::move(writer)),
          message_limit_(message_limit),
          idle_ms_(idle_ms),
          idle_limit_(net_idle_limit(idle_ms)),
          counted_(counted),
          idle_timer_(conn_->ws.get_executor()),
          done_(std::move(done)) {}

    void start() {
        asio::post(conn_->ws.get_executor(), [self = shared_from_this()] {
            // A ping, pong or close frame starts the idle time again; the
            // protocol layer answers pings itself.
            // A close code no endpoint may send (5000 and above) is
            // answered as a protocol error, not echoed.
            std::weak_ptr<ReadTask> weak = self;
            self->conn_->ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
                auto task = weak.lock();
                if (!task) return;
                if (kind == websocket::frame_type::close && task->conn_->ws.reason().code >= 5000)
                    task->conn_->transport().refuse_close = true;
                task->arm_idle_timer();
            });
            self->next();
        });
    }

private:
    void next() {
        if (closed_->load()) return end();
        arm_idle_timer();
        conn_->ws.async_read(buffer_, [self = shared_from_this()](const error_code& ec, std::size_t n) {
            self->read_done(ec, n);
        });
    }

    void arm_idle_timer() {
        if (!idle_limit_ || ended_) return;
        const std::uint64_t generation = ++generation_;
        idle_timer_.expires_after(*idle_limit_);
        idle_timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
            if (ec || generation != self->generation_ || self->ended_) return;
            self->post_error("ws: Connection idle for more than " + std::to_string(self->idle_ms_) + " milliseconds");
            // The read still waiting goes on until the peer answers the
            // close frame that the end sequence queues, or the closing
            // handshake's time limit passes; what it reads is not looked at.
            self->end();
        });
    }

    void read_done(const error_code& ec, std::size_t n) {
        if (ended_) return;
        ++generation_;
        idle_timer_.cancel();
        if (ec) {
            // Nothing reaches the script after its own close.
            if (!closed_->load()) {
                if (ec == websocket::error::message_too_big) post_error(too_large_text());
                else if (conn_->transport().refuse_close) post_error("ws.read: " + error_text(websocket::error::bad_close_code));
                else if (!is_ending(ec)) post_error("ws.read: " + error_text(ec));
            }
            return end();
        }
        if (closed_->load()) return end();
        NetEvent data = net_event(NetEventKind::WsData, std::nullopt, id_);
        data.text = peer_;
        const auto* bytes = static_cast<const std::uint8_t*>(buffer_.cdata().data());
        data.payload.assign(bytes, bytes + n);
        buffer_.consume(n);
        if (buffer_.capacity() > kReadBufferKeep) buffer_.shrink_to_fit();
        // A script that cannot keep up loses the connection, not the order of its messages.
        if (!sender_.push(std::move(data))) return end();
        next();
    }

    void post_error(std::string message) { qv::post_error(sender_, std::move(message), server_, id_); }

    // The size the refused message's frames declared (the limit and one
    // byte more when the scan did not see it).
    std::string too_large_text() {
        const std::optional<WsFrameScan>& scan = conn_->transport().incoming;
        const std::uint64_t size = scan && scan->over_limit_size() > 0 ? scan->over_limit_size() : message_limit_ + 1;
        return net_message_too_large_text("ws.read", size, message_limit_);
    }

    void end() {
        if (ended_) return;
        ended_ = true;
        idle_timer_.cancel();
        conn_->ws.control_callback();
        const bool closed_before = closed_->exchange(true);
        ws_connection_remove(id_);
        // Ended from this side (idle, a full event queue): the close frame
        // ends the TCP connection, with no wait for the peer's answer.
        if (!closed_before) conn_->transport().cut_after_close = true;
        WsOutbound close = WsClose{};
        (void)write_queue_try_send(writer_, close);
        if (!closed_before) {
            NetEvent closed = net_event(NetEventKind::WsClosed, std::nullopt, id_);
            closed.text = peer_;
            (void)sender_.push(std::move(closed));
        }
        if (counted_) net_event_service_ended();
        writer_ = WriteQueueSender<WsOutbound>();
        conn_.reset();
        done_(std::monostate{});
    }

    std::shared_ptr<WsConnection> conn_;
    const std::optional<std::uint64_t> server_;
    const std::uint64_t id_;
    const std::string peer_;
    const NetEventSender sender_;
    const ClosedFlag closed_;
    WriteQueueSender<WsOutbound> writer_;
    const std::uint64_t message_limit_;
    const std::uint64_t idle_ms_;
    const std::optional<std::chrono::milliseconds> idle_limit_;
    const bool counted_;
    beast::flat_buffer buffer_;
    asio::steady_timer idle_timer_;
    std::uint64_t generation_ = 0;  // tells the current idle timer from earlier ones
    bool ended_ = false;
    IoDone<std::monostate> done_;
};

class WriteTask : public std::enable_shared_from_this<WriteTask> {
public:
    WriteTask(std::shared_ptr<WsConnection> connection, std::optional<std::uint64_t> server, std::uint64_t id,
              NetEventSender sender, ClosedFlag closed, WriteQueueReceiver<WsOutbound> queue,
              IoDone<std::monostate> done)
        : conn_(std::move(connection)),
          server_(server),
          id_(id),
          sender_(sender),
          closed_(std::move(closed)),
          queue_(std::move(queue)),
          done_(std::move(done)) {}

    void start() {
        asio::post(conn_->ws.get_executor(), [self = shared_from_this()] { self->next(); });
    }

private:
    void next() {
        std::optional<WsOutbound> item = queue_.try_take();
        if (!item) {
            if (queue_.ended()) return end();
            queue_.when_ready([self = shared_from_this()] {
                asio::post(self->conn_->ws.get_executor(), [self] { self->next(); });
            });
            return;
        }
        current_ = std::move(*item);
        // What was queued before a close is sent before its close frame;
        // on a stream that has ended already the write fails at once.
        if (std::holds_alternative<WsClose>(current_)) return close();
        auto written = [self = shared_from_this()](const error_code& ec, std::size_t) { self->written(ec); };
        if (auto* text = std::get_if<WsText>(&current_)) {
            conn_->ws.text(true);
            conn_->ws.async_write(asio::buffer(text->text), std::move(written));
        } else {
            auto& binary = std::get<WsBinary>(current_);
            conn_->ws.binary(true);
            conn_->ws.async_write(asio::buffer(binary.bytes), std::move(written));
        }
    }

    void written(const error_code& ec) {
        current_ = WsClose{};
        if (!ec) return next();
        // Only the first to end the connection tells the script.
        if (!closed_->exchange(true)) post_error(sender_, "ws.write: " + error_text(ec), server_, id_);
        end();
    }

    // The closing handshake, once: a close frame without a status code. Its
    // end (the peer's answer, or a stream that has ended already) needs no
    // word to the script, which closed the connection or has been told.
    void close() {
        closed_->store(true);
        if (close_started_ || !conn_->ws.is_open()) return next();
        close_started_ = true;
        conn_->ws.async_close(websocket::close_reason{}, [self = shared_from_this()](const error_code&) {
            self->next();
        });
    }

    void end() {
        queue_.close();
        conn_.reset();
        done_(std::monostate{});
    }

    std::shared_ptr<WsConnection> conn_;
    const std::optional<std::uint64_t> server_;
    const std::uint64_t id_;
    const NetEventSender sender_;
    const ClosedFlag closed_;
    WriteQueueReceiver<WsOutbound> queue_;
    WsOutbound current_ = WsClose{};  // the item being written
    bool close_started_ = false;
    IoDone<std::monostate> done_;
};

// The write task, then the read task; the text of the one that could not start.
Result<void> start_tasks(const std::shared_ptr<WsConnection>& connection, WsTaskSetup setup) {
    connection->ws.read_message_max(static_cast<std::size_t>(setup.message_limit));
    connection->transport().incoming.emplace(setup.message_limit);
    connection->transport().masked = !setup.server.has_value();
    if (auto started = net_spawn_task<WriteTask>(connection, setup.server, setup.id, setup.sender, setup.closed,
                                                 std::move(setup.queue));
        !started)
        return fail("ws.socket: failed to start the write task: " + started.error());
    if (auto started = net_spawn_task<ReadTask>(connection, setup.server, setup.id, std::move(setup.peer), setup.sender,
                                                setup.closed, std::move(setup.writer), setup.message_limit,
                                                setup.idle_ttl_ms, setup.counted);
        !started)
        return fail("ws.socket: failed to start the read task: " + started.error());
    return {};
}

// The path of a request target, without its query: "/" when it is empty.
std::string_view request_path(std::string_view target) {
    if (!target.starts_with('/')) {
        // The absolute form, "http://host/path".
        const std::size_t scheme = target.find("://");
        const std::size_t slash = scheme == std::string_view::npos ? 0 : target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    }
    target = target.substr(0, target.find('?'));
    return target.empty() ? std::string_view("/") : target;
}

class AcceptHandshake : public std::enable_shared_from_this<AcceptHandshake> {
public:
    AcceptHandshake(tcp::socket socket, std::string peer, std::shared_ptr<const WsServerSide> side)
        : conn_(std::make_shared<WsConnection>(std::move(socket))),
          peer_(std::move(peer)),
          side_(std::move(side)),
          limit_(io_default_timeout()),
          timer_(conn_->ws.get_executor()) {}

    void start() {
        asio::post(conn_->ws.get_executor(), [self = shared_from_this()] {
            self->timer_.expires_after(self->limit_);
            self->timer_.async_wait([self](const error_code& ec) {
                if (ec || !self->handshaking_) return;
                self->timed_out_ = true;
                boost::system::error_code ignored;
                self->conn_->ws.next_layer().next_layer().close(ignored);
            });
            http::async_read(self->conn_->ws.next_layer(), self->buffer_, self->parser_,
                             [self](const error_code& ec, std::size_t) { self->request_read(ec); });
        });
    }

private:
    void request_read(const error_code& ec) {
        if (ec) return failed(error_text(ec));
        request_ = parser_.release();
        if (request_path(request_.target()) != side_->route) return refuse();
        conn_->ws.set_option(
            websocket::stream_base::decorator([](websocket::response_type& res) { res.set(http::field::server, "QV"); }));
        conn_->ws.async_accept(request_, [self = shared_from_this()](const error_code& ec) { self->accepted(ec); });
    }

    void refuse() {
        asio::async_write(conn_->ws.next_layer(), asio::buffer(kRouteRefused.data(), kRouteRefused.size()),
                          [self = shared_from_this()](const error_code&, std::size_t) {
                              boost::system::error_code ignored;
                              self->conn_->ws.next_layer().next_layer().shutdown(tcp::socket::shutdown_send, ignored);
                              self->failed("HTTP error: 404 Not Found");
                          });
    }

    void failed(std::string why) {
        handshaking_ = false;
        timer_.cancel();
        if (timed_out_)
            why = "the opening handshake did not complete within " + std::to_string(limit_.count()) + " milliseconds";
        post_error(side_->sender, "ws.accept: Handshake failed: " + why, side_->server, std::nullopt);
    }

    void accepted(const error_code& ec) {
        if (ec) return failed(error_text(ec));
        handshaking_ = false;
        timer_.cancel();
        configure_open(conn_->ws);
        const WsLimits& limits = side_->limits;
        const NetEventSender& sender = side_->sender;
        const std::uint64_t server = side_->server;
        auto [writer, queue] = make_write_queue<WsOutbound>(limits.write_queue_limit);
        ClosedFlag closed = make_closed_flag();
        auto id = ws_connection_insert({writer, closed}, limits.connection_limit);
        // The client has its handshake and then sees the connection end.
        if (!id) return post_error(sender, std::move(id).error(), server, std::nullopt);
        NetEvent announced = net_event(NetEventKind::WsAccepted, server, id.value());
        announced.text = peer_;
        if (!sender.push(std::move(announced))) {
            ws_connection_remove(id.value());
            return post_error(sender, net_queue_full_text("ws.connect"), server, std::nullopt);
        }
        auto started = start_tasks(conn_, {server, id.value(), peer_, sender, closed, std::move(writer),
                                           std::move(queue), limits.message_limit, limits.idle_ttl_ms, false});
        if (!started) {
            ws_connection_remove(id.value());
            post_error(sender, std::move(started).error(), server, id.value());
        }
    }

    std::shared_ptr<WsConnection> conn_;
    const std::string peer_;
    const std::shared_ptr<const WsServerSide> side_;
    const std::chrono::milliseconds limit_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    http::request_parser<http::empty_body> parser_;
    http::request<http::empty_body> request_;
    bool handshaking_ = true;
    bool timed_out_ = false;
};

class ClientHandshake : public std::enable_shared_from_this<ClientHandshake> {
public:
    ClientHandshake(IoContext& context, WsClientTarget target, IoDone<std::shared_ptr<WsClientStream>> done)
        : context_(context),
          conn_(std::make_shared<WsConnection>(tcp::socket(asio::make_strand(context)))),
          target_(std::move(target)),
          done_(std::move(done)) {}

    void start(const std::shared_ptr<IoCancellation>& cancel) {
        auto self = shared_from_this();
        asio::post(conn_->ws.get_executor(), [self, cancel] {
            cancel->on_cancel([self] { asio::post(self->executor(), [self] { self->finish(fail(std::string("cancelled"))); }); });
            address_text_resolve_async(self->context_, self->target_.address,
                                       [self](Result<ResolvedAddresses, NetIoError> r) {
                                           asio::post(self->executor(), [self, r = std::move(r)]() mutable {
                                               self->resolved(std::move(r));
                                           });
                                       });
        });
    }

private:
    websocket::stream<WsTransport>::executor_type executor() { return conn_->ws.get_executor(); }
    tcp::socket& socket() { return conn_->ws.next_layer().next_layer(); }

    void resolved(Result<ResolvedAddresses, NetIoError> r) {
        if (ended_) return;
        if (!r) return failed(net_error_text(r.error()));
        addresses_ = std::move(r.value());
        try_next();
    }

    void try_next() {
        if (ended_) return;
        if (next_ >= addresses_.size()) return failed(net_error_text(last_error_));
        const auto endpoint = endpoint_of<tcp::endpoint>(addresses_[next_++]);
        boost::system::error_code ignored;
        socket().close(ignored);
        socket().async_connect(endpoint, [self = shared_from_this()](const error_code& ec) {
            if (self->ended_) return;
            if (!ec) return self->connected();
            self->last_error_ = net_io_error(ec);
            self->try_next();
        });
    }

    void connected() {
        tcp_stream_set_options(socket().native_handle());
        // Exactly these header lines, in this order.
        conn_->ws.set_option(websocket::stream_base::decorator([host = target_.host_header](websocket::request_type& req) {
            const std::string key(req[http::field::sec_websocket_key]);
            req.clear();
            req.set(http::field::host, host);
            req.set(http::field::connection, "Upgrade");
            req.set(http::field::upgrade, "websocket");
            req.set(http::field::sec_websocket_version, "13");
            req.set(http::field::sec_websocket_key, key);
        }));
        conn_->ws.async_handshake(response_, target_.host_header, target_.request_target,
                                  [self = shared_from_this()](const error_code& ec) { self->answered(ec); });
    }

    void answered(const error_code& ec) {
        if (ended_) return;
        if (ec == websocket::error::upgrade_declined)
            return failed("HTTP error: " + std::to_string(response_.result_int()) + " " + std::string(response_.reason()));
        if (ec) return failed(error_text(ec));
        // No subprotocol was asked for, so none may be chosen.
        if (auto chosen = response_.find(http::field::sec_websocket_protocol); chosen != response_.end())
            return failed("the server chose the subprotocol `" + std::string(chosen->value()) +
                          "`, which was not asked for");
        configure_open(conn_->ws);
        finish(std::make_shared<WsClientStream>(WsClientStream{conn_}));
    }

    void failed(const std::string& why) {
        finish(fail("net.connect(ws): Handshake failed with `" + target_.url + "`: " + why));
    }

    void finish(Result<std::shared_ptr<WsClientStream>> result) {
        if (ended_) return;
        ended_ = true;
        if (!result) {
            boost::system::error_code ignored;
            socket().close(ignored);
        }
        conn_.reset();
        done_(std::move(result));
    }

    IoContext& context_;
    std::shared_ptr<WsConnection> conn_;
    const WsClientTarget target_;
    IoDone<std::shared_ptr<WsClientStream>> done_;
    websocket::response_type response_;
    ResolvedAddresses addresses_;
    std::size_t next_ = 0;
    NetIoError last_error_ = no_address_error();
    bool ended_ = false;
};

}  // namespace

void ws_accept_connection(IoContext& context, UniqueFd fd, std::string peer, std::shared_ptr<const WsServerSide> side) {
    tcp::socket socket(asio::make_strand(context));
    boost::system::error_code ec;
    const auto local = socket_local_address(fd.get());
    socket.assign(local && local->is_v6() ? tcp::v6() : tcp::v4(), fd.get(), ec);
    if (ec) return post_error(side->sender, "ws.accept: " + error_text(ec), side->server, std::nullopt);
    (void)fd.release();  // the socket has it now
    tcp_stream_set_options(socket.native_handle());
    std::make_shared<AcceptHandshake>(std::move(socket), std::move(peer), std::move(side))->start();
}

IoOperation<std::shared_ptr<WsClientStream>> ws_client_handshake(WsClientTarget target) {
    return [target](IoContext& context, const std::shared_ptr<IoCancellation>& cancel,
                    IoDone<std::shared_ptr<WsClientStream>> done) {
        std::make_shared<ClientHandshake>(context, target, std::move(done))->start(cancel);
    };
}

Result<void> ws_client_start(std::shared_ptr<WsClientStream> stream, WsTaskSetup setup) {
    return start_tasks(stream->connection, std::move(setup));
}

}  // namespace qv
