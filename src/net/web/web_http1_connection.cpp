// HTTP/1.1 connections on Beast's parser: each request's header is read
// under the header time limit, handed to the routing tree as a WebExchange,
// and its response written back (files through sendfile on plain
// connections, in chunks over TLS). A body the route reads arrives piece by
// piece ("100 Continue" first when the client waits for it); one it leaves
// unread is read and dropped after the response, up to the request body
// limit, so that it is never taken for the next request. Connections stay
// open between requests unless the client says otherwise or such a body
// cannot be disposed of.
//
// Every connection starts here: one whose TLS handshake settles on "h2",
// or a plain one that opens with HTTP/2's connection preface, is handed to
// HTTP/2 with what was read of it.
//
// The connection reads and writes through ByteStream, one type for plain
// and TLS sockets, so that the parser's and the writer's composed
// operations are made once and not once per kind of socket; the same
// object is the WebTransport that HTTP/2 takes over.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/buffer_body.hpp>

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "net/runtime/socket_address.h"
#include "net/web/web_connection.h"
#include "net/web/web_exchange.h"
#include "net/web/web_http1_head.h"
#include "net/web/web_request_read.h"
#include "net/web/web_router.h"
#include "net/web/web_status.h"
#include "net/web/web_transport.h"

namespace qv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// A connection's executor: the loop it was handed to, which one thread
// runs, so its handlers never run at the same time and need no strand.
using Executor = asio::io_context::executor_type;
using IoHandler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;
using DoneHandler = asio::any_completion_handler<void(ErrorCode)>;

// Files up to this size are read into memory and written with their head.
constexpr std::uint64_t kInlineFileLimit = 65536;
// The read size of files sent over TLS when the site names none, and the most a site may name.
constexpr std::uint64_t kDefaultChunk = 65536;
constexpr std::uint64_t kLargestChunk = 16777216;
// The pieces a request body is read in.
constexpr std::size_t kBodyPiece = 65536;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Up to four buffers of one write.
struct Gathered {
    std::array<asio::const_buffer, 4> items;
    std::size_t count = 0;
    const asio::const_buffer* begin() const { return items.data(); }
    const asio::const_buffer* end() const { return items.data() + count; }
};

// A connection's socket, plain or under TLS, behind one interface: an
// asynchronous read and write stream for Beast and Asio, and the
// connection's WebTransport.
class ByteStream : public WebTransport, public std::enable_shared_from_this<ByteStream> {
public:
    using executor_type = Executor;

    ByteStream(Executor executor, std::chrono::milliseconds write_limit)
        : executor_(std::move(executor)), socket_(executor_), timer_(executor_), write_timer_(executor_), write_limit_(write_limit) {}
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    executor_type get_executor() const noexcept { return executor_; }
    tcp::socket& socket() noexcept { return socket_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
            [this](IoHandler handler, const MutableBuffers& b) {
                start_read(*asio::buffer_sequence_begin(b), std::move(handler));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
            [this](IoHandler handler, const ConstBuffers& b) {
                Gathered g;
                for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b) && g.count < 4; ++it)
                    if (asio::const_buffer buffer = *it; buffer.size() > 0) g.items[g.count++] = buffer;
                write_begun();
                start_write(g, [self = shared_from_this(), handler = std::move(handler)](const ErrorCode& ec,
                                                                                       std::size_t n) mutable {
                    self->write_ended();
                    std::move(handler)(ec, n);
                });
            },
            token, buffers);
    }

    // Waits until the socket takes more, under the write time limit.
    void wait_writable(std::function<void(const ErrorCode&)> done) {
        write_begun();
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), done = std::move(done)](const ErrorCode& ec) {
            self->write_ended();
            done(ec);
        });
    }

    virtual void handshake(DoneHandler done) = 0;

    // Writes what the socket takes of `buffers` without waiting, on the
    // connection's loop; the bytes written (none over TLS, whose records
    // are written asynchronously).
    virtual std::size_t write_now(const std::array<asio::const_buffer, 2>& buffers) = 0;

    // WebTransport
    void read_some(char* data, std::size_t size, Transferred done) override {
        start_read(asio::buffer(data, size),
                   [done = std::move(done)](const ErrorCode& ec, std::size_t n) { done(!ec, n); });
    }
    void write(const char* data, std::size_t size, Transferred done) override {
        asio::async_write(*this, asio::buffer(data, size),
                          [done = std::move(done)](const ErrorCode& ec, std::size_t n) { done(!ec, n); });
    }
    IoContext& io_context() override { return static_cast<IoContext&>(executor_.context()); }
    void post(std::function<void()> work) override { asio::post(executor_, std::move(work)); }
    void dispatch(std::function<void()> work) override { asio::dispatch(executor_, std::move(work)); }
    void on_deadline(std::function<void()> expired) override { expired_ = std::move(expired); }
    void set_deadline(std::optional<Clock::time_point> deadline) override {
        deadline_ = deadline;
        if (deadline_ && !timer_armed_ && !closed_) wait_for_deadline();
    }
    void close() override {
        closed_ = true;
        deadline_.reset();
        timer_.cancel();
        write_timer_.cancel();
        ErrorCode ignored;
        socket_.close(ignored);
    }

protected:
    virtual void start_read(asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void start_write(const Gathered& buffers, IoHandler handler) = 0;

    Executor executor_;
    tcp::socket socket_;

private:
    // The timer is not moved with the deadline: when it fires it looks at
    // the deadline now set, if any, and sleeps on until that one.
    void wait_for_deadline() {
        timer_armed_ = true;
        timer_.expires_at(*deadline_);
        timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
            self->timer_armed_ = false;
            if (ec || !self->deadline_ || self->closed_) return;
            if (Clock::now() < *self->deadline_) return self->wait_for_deadline();
            self->deadline_.reset();
            if (auto expired = self->expired_) expired();
        });
    }

    // Every write of the socket (and wait for it to take more) begins here:
    // one that has not ended within the write limit of its start closes
    // the socket, so a peer that stops reading cannot hold the connection.
    void write_begun() {
        ++writes_;
        write_start_ = Clock::now();
        if (!write_timer_armed_ && !closed_) wait_for_write_limit();
    }
    void write_ended() { --writes_; }

    void wait_for_write_limit() {
        write_timer_armed_ = true;
        write_timer_.expires_at(write_start_ + write_limit_);
        write_timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
            self->write_timer_armed_ = false;
            if (ec || self->closed_ || self->writes_ == 0) return;
            if (Clock::now() < self->write_start_ + self->write_limit_) return self->wait_for_write_limit();
            self->close();
        });
    }

    asio::steady_timer timer_;
    asio::steady_timer write_timer_;
    std::chrono::milliseconds write_limit_;
    Clock::time_point write_start_{};
    int writes_ = 0;  // writes and waits under way
    bool write_timer_armed_ = false;
    std::optional<Clock::time_point> deadline_;
    std::function<void()> expired_;
    bool timer_armed_ = false;  // the timer waits (for deadline_ or an earlier one)
    bool closed_ = false;
};

class PlainStream final : public ByteStream {
public:
    using ByteStream::ByteStream;
    bool tls() const noexcept override { return false; }
    std::string_view alpn() const override { return {}; }
    void handshake(DoneHandler done) override { asio::dispatch(executor_, [done = std::move(done)]() mutable { std::move(done)(ErrorCode()); }); }
    void shutdown(std::function<void()> done) override {
        ErrorCode ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        asio::dispatch(executor_, std::move(done));
    }

    std::size_t write_now(const std::array<asio::const_buffer, 2>& buffers) override {
        std::array<iovec, 2> pieces{};
        msghdr message{};
        message.msg_iov = pieces.data();
        for (const asio::const_buffer& buffer : buffers)
            if (buffer.size() > 0) pieces[message.msg_iovlen++] = {const_cast<void*>(buffer.data()), buffer.size()};
        ssize_t n;
        do n = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        // A failure is met again, and reported, by the asynchronous write.
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

private:
    void start_read(asio::mutable_buffer buffer, IoHandler handler) override {
        socket_.async_read_some(buffer, std::move(handler));
    }
    void start_write(const Gathered& buffers, IoHandler handler) override {
        socket_.async_write_some(buffers, std::move(handler));
    }
};

class TlsStream final : public ByteStream {
public:
    TlsStream(Executor executor, std::chrono::milliseconds write_limit, asio::ssl::context& context)
        : ByteStream(std::move(executor), write_limit), tls_(socket_, context) {}
    bool tls() const noexcept override { return true; }
    std::string_view alpn() const override {
        const unsigned char* name = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(const_cast<asio::ssl::stream<tcp::socket&>&>(tls_).native_handle(), &name, &length);
        return name ? std::string_view(reinterpret_cast<const char*>(name), length) : std::string_view();
    }
    void handshake(DoneHandler done) override { tls_.async_handshake(asio::ssl::stream_base::server, std::move(done)); }
    std::size_t write_now(const std::array<asio::const_buffer, 2>&) override { return 0; }
    void shutdown(std::function<void()> done) override {
        tls_.async_shutdown([done = std::move(done)](const ErrorCode&) { done(); });
    }

private:
    void start_read(asio::mutable_buffer buffer, IoHandler handler) override {
        tls_.async_read_some(buffer, std::move(handler));
    }
    void start_write(const Gathered& buffers, IoHandler handler) override {
        // TLS writes one record at a time: one buffer per write (none when all are empty).
        tls_.async_write_some(buffers.count ? buffers.items[0] : asio::const_buffer(), std::move(handler));
    }

    asio::ssl::stream<tcp::socket&> tls_;
};

std::optional<SocketAddress> address_of(const tcp::endpoint& endpoint) {
    SocketAddress a;
    if (endpoint.size() > sizeof a.storage) return std::nullopt;
    std::memcpy(a.data(), endpoint.data(), endpoint.size());
    a.length = static_cast<socklen_t>(endpoint.size());
    return a;
}

bool framing_header(std::string_view name) {
    return web_header_name_equals(name, "Content-Length") || web_header_name_equals(name, "Connection") ||
           web_header_name_equals(name, "Transfer-Encoding") || web_header_name_equals(name, "Keep-Alive");
}

// The status line and header section of a response.
std::string response_head(const WebResponse& response, bool keep_alive, unsigned version) {
    const std::uint16_t status = response.status_or_ok();
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(web_status_reason(status)) + "\r\n";
    for (const auto& [name, value] : response.headers.lines()) {
        if (framing_header(name) || !web_header_value_valid(value)) continue;
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    // A HEAD answer tells the length the body would have.
    if (!web_status_bodiless(status)) head += "Content-Length: " + std::to_string(response.body_length()) + "\r\n";
    if (!keep_alive) head += "Connection: close\r\n";
    else if (version == 10) head += "Connection: keep-alive\r\n";
    head += "\r\n";
    return head;
}

// What a request that cannot be read is answered with before the connection
// closes (by default the status and its reason).
std::string refusal(std::uint16_t status, std::string body = {}) {
    const std::string line = std::to_string(status) + " " + std::string(web_status_reason(status));
    if (body.empty()) body = line;
    return "HTTP/1.1 " + line + "\r\nContent-Type: text/plain; charset=utf-8\r\nServer: QV\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The request path's text for the first Content-Length line that is not a
// length, in what the parser left unread of a header section it refused
// (it stops before the line it refused); none when every one reads.
std::optional<std::string> raw_content_length_error(std::string_view raw) {
    raw = raw.substr(0, raw.find("\r\n\r\n"));
    while (!raw.empty()) {
        const std::size_t end = raw.find("\r\n");
        const std::string_view line = raw.substr(0, end);
        raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !web_header_name_equals(line.substr(0, colon), "content-length")) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        if (auto error = web_content_length_error(value)) return error;
    }
    return std::nullopt;
}

bool is_parse_error(const ErrorCode& ec) {
    return &ec.category() == &http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream;
}

bool read_inline(const WebFileBody& file, std::string& out) {
    out.resize(static_cast<std::size_t>(file.length));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n =
            ::pread(file.file->fd(), out.data() + done, out.size() - done, static_cast<off_t>(file.offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

class Http1Connection;

class Http1Exchange final : public WebExchange {
public:
    Http1Exchange(Executor executor, std::weak_ptr<Http1Connection> connection)
        : executor_(std::move(executor)), connection_(std::move(connection)) {}
    void post(std::function<void()> work) override { asio::post(executor_, std::move(work)); }
    IoContext& io_context() override { return static_cast<IoContext&>(executor_.context()); }
    void read_body(std::uint64_t limit, WebBodySink sink, WebBodyDone done) override;

private:
    Executor executor_;
    std::weak_ptr<Http1Connection> connection_;
};

// HTTP/2's connection preface, which a plain connection opens with to speak it.
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class Http1Connection final : public WebConnection, public std::enable_shared_from_this<Http1Connection> {
public:
    Http1Connection(std::shared_ptr<const WebServeContext> context, std::shared_ptr<ByteStream> stream)
        : context_(std::move(context)), stream_(std::move(stream)) {}

    ~Http1Connection() override {
        if (id_) context_->connections->remove(*id_);
    }

    void start(tcp::socket::protocol_type protocol, int fd) {
        ErrorCode ec;
        socket().assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        id_ = context_->connections->add(weak_from_this());
        if (!id_) {
            socket().close(ec);
            return;
        }
        if (auto local = socket().local_endpoint(ec); !ec) local_ = address_of(local);
        if (auto remote = socket().remote_endpoint(ec); !ec) remote_ = address_of(remote);
        stream_->on_deadline([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->close_now();
        });
        arm_header_timer();
        stream_->handshake([self = shared_from_this()](const ErrorCode& e) {
            if (e) return self->end();
            if (self->stream_->alpn() == "h2") return self->to_http2({});
            if (!self->stream_->tls()) return self->sniff();
            self->read_request();
        });
    }

    void close() override {
        asio::post(stream_->get_executor(), [self = shared_from_this()] {
            if (!self->handed_over_) self->close_now();
        });
    }

    void finish() override {
        asio::post(stream_->get_executor(), [self = shared_from_this()] {
            if (self->handed_over_) return;
            self->draining_ = true;
            // Nothing begun: waiting for a request, or for the rest of its header.
            if (!self->exchange_) self->close_now();
        });
    }

    // The body of the request being served, on the connection's loop.
    void read_body(std::uint64_t limit, WebBodySink sink, WebBodyDone done) {
        if (ended_) return done(fail(std::string("the connection has closed")));
        if (parser_->is_done()) return done({});
        if (const auto declared = parser_->content_length(); declared && *declared > limit)
            return done(fail(std::string(kWebBodyTooLarge)));
        // Counted down by the parser from here on (chunked bodies).
        parser_->body_limit(limit);
        body_limited_ = true;
        body_sink_ = std::move(sink);
        body_done_ = std::move(done);
        if (!expects_continue() || continued_) return read_body_piece();
        continued_ = true;
        asio::async_write(*stream_, asio::buffer(kContinue),
                          [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
                              if (ec) return self->body_read(fail(ec.message()));
                              self->read_body_piece();
                          });
    }

private:
    tcp::socket& socket() { return stream_->socket(); }

    // The time limit of the handshake and of each request's header: past it the socket closes.
    void arm_header_timer() { stream_->set_deadline(WebTransport::Clock::now() + context_->header_timeout); }

    void close_now() {
        ended_ = true;
        stream_->close();
    }

    // A plain connection's first bytes: HTTP/2's preface, or a request.
    void sniff() {
        const std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        if (seen.size() < kHttp2Preface.size() && kHttp2Preface.starts_with(seen)) {
            stream_->async_read_some(buffer_.prepare(4096), [self = shared_from_this()](const ErrorCode& ec, std::size_t n) {
                if (ec || self->ended_) return self->end();
                self->buffer_.commit(n);
                self->sniff();
            });
            return;
        }
        if (seen.starts_with(kHttp2Preface)) return to_http2(seen);
        read_request();
    }

    void to_http2(std::string_view received) {
        handed_over_ = true;
        WebHttp2Start start{stream_, *id_, local_, remote_, received};
        id_.reset();
        web_http2_serve(context_, std::move(start));
    }

    void read_request() {
        parser_.emplace();
        continued_ = false;
        body_limited_ = false;
        parser_->header_limit(context_->header_limit);
        parser_->body_limit(boost::none);
        arm_header_timer();
        parse(true, [self = shared_from_this()](const ErrorCode& ec) { self->header_read(ec); });
    }

    // Feeds the parser what is buffered, reading more as it needs, until it
    // has the whole header (`header`) or the whole message, or stops with an
    // error (the piece buffer full: need_buffer). Beast's storage cannot keep
    // a header line whose name or value reaches 65534 bytes and throws: that
    // is a header section too large (header_limit) here.
    void parse(bool header, std::function<void(const ErrorCode&)> done) {
        for (;;) {
            if (header ? parser_->is_header_done() : parser_->is_done()) return done({});
            if (buffer_.size() == 0) break;
            ErrorCode ec;
            std::size_t used = 0;
            try {
                used = parser_->put(buffer_.data(), ec);
            } catch (const std::length_error&) {
                return done(http::error::header_limit);
            }
            buffer_.consume(used);
            if (ec && ec != http::error::need_more) return done(ec);
            if (ec || used == 0) break;
        }
        stream_->async_read_some(
            buffer_.prepare(beast::read_size(buffer_, 65536)),
            [self = shared_from_this(), header, done = std::move(done)](ErrorCode ec, std::size_t n) mutable {
                if (ec == asio::error::eof) {
                    if (!self->parser_->got_some()) return done(http::error::end_of_stream);
                    ec = {};
                    self->parser_->put_eof(ec);
                    return done(ec ? ec : ErrorCode(http::error::partial_message));
                }
                if (ec) return done(ec);
                self->buffer_.commit(n);
                self->parse(header, std::move(done));
            });
    }

    void header_read(const ErrorCode& ec) {
        stream_->set_deadline(std::nullopt);
        if (ec == http::error::header_limit) return refuse(431);
        if (ec == http::error::bad_content_length) {
            const auto bytes = buffer_.data();
            if (auto text = raw_content_length_error(
                    std::string_view(static_cast<const char*>(bytes.data()), bytes.size())))
                return refuse(413, std::move(*text));
        }
        if (ec && is_parse_error(ec)) return refuse(400);
        if (ec || ended_) return end();

        exchange_ = std::make_shared<Http1Exchange>(stream_->get_executor(), weak_from_this());
        fill_request(exchange_->request);
        // The parser must read the body as chunked too, or the client and
        // the server part at different ends of it.
        const bool unframed = exchange_->request.headers.has("transfer-encoding") && !parser_->chunked();
        if (unframed || web_http1_head_fault(exchange_->request)) {
            exchange_.reset();
            return refuse(400);
        }
        try {
            context_->router->serve(exchange_, [self = shared_from_this()] {
                asio::dispatch(self->stream_->get_executor(), [self] { self->write_response(); });
            });
        } catch (const std::exception&) {
            exchange_->response = WebResponse{};
            exchange_->response.status = 500;
            web_catch_errors(exchange_->request, exchange_->response);
            closing_ = true;
            write_response();
        }
    }

    void fill_request(WebRequest& request) {
        const auto& message = parser_->get();
        request.method = std::string(message.method_string());
        std::string_view target = message.target();
        // The absolute form names the scheme and authority before the path;
        // its authority is the host, whatever the Host line says.
        const std::optional<std::string_view> authority = web_target_authority(target);
        if (authority) {
            const std::size_t path = target.find('/', target.find("://") + 3);
            target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
        }
        const std::size_t question = target.find('?');
        request.path = std::string(target.substr(0, question));
        if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
        request.version = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
        request.scheme = stream_->tls() ? "https" : "http";
        for (const auto& field : message) {
            std::string name = web_lower_case(field.name_string());
            if (name == "host" && !request.host) request.host = std::string(field.value());
            request.headers.add(std::move(name), std::string(field.value()));
        }
        if (authority) request.host = std::string(*authority);
        request.local = local_;
        request.remote = remote_;
    }

    void write_response() {
        WebResponse& response = exchange_->response;
        const bool head_request = exchange_->request.method == "HEAD";
        keep_alive_ = !closing_ && !draining_ && parser_->get().keep_alive() &&
                      (parser_->is_done() || body_disposable());
        const bool send_body = !head_request && !web_status_bodiless(response.status_or_ok());
        if (send_body && response.file && response.file->length <= kInlineFileLimit) {
            if (!read_inline(*response.file, response.body)) return end();
            response.file.reset();
        }
        head_ = response_head(response, keep_alive_, parser_->get().version());
        auto self = shared_from_this();
        if (!send_body || !response.file)
            return write_all({asio::buffer(head_), send_body ? asio::buffer(response.body) : asio::const_buffer()},
                             [self](const ErrorCode& ec) { self->written(ec); });
        file_ = *response.file;
        write_all({asio::buffer(head_), asio::const_buffer()}, [self](const ErrorCode& ec) {
            if (ec) return self->end();
            self->send_file();
        });
    }

    // Writes `buffers` (alive until `then` runs): what the socket takes at
    // once here, the rest asynchronously. An answer written whole goes on
    // to the next request without a turn of the loop, unless that request
    // is already read, which would then be answered within this call, and
    // the next within that one.
    template <class Then>
    void write_all(std::array<asio::const_buffer, 2> buffers, Then then) {
        std::size_t sent = stream_->write_now(buffers);
        for (asio::const_buffer& buffer : buffers) {
            const std::size_t taken = std::min(sent, buffer.size());
            buffer += taken;
            sent -= taken;
        }
        if (buffers[0].size() + buffers[1].size() > 0)
            return asio::async_write(*stream_, buffers,
                                     [then = std::move(then)](const ErrorCode& ec, std::size_t) { then(ec); });
        if (buffer_.size() > 0) return asio::post(stream_->get_executor(), [then = std::move(then)] { then({}); });
        then({});
    }

    // The rest of the file's part: file_.length bytes from file_.offset.
    void send_file() {
        if (file_.length == 0) return written({});
        if (stream_->tls()) return send_file_chunk();
        ErrorCode mode;
        socket().native_non_blocking(true, mode);
        while (file_.length > 0) {
            const std::uint64_t most = file_.chunk_size ? std::min(file_.chunk_size, file_.length) : file_.length;
            auto offset = static_cast<off_t>(file_.offset);
            const ssize_t n = ::sendfile(socket().native_handle(), file_.file->fd(), &offset,
                                         static_cast<std::size_t>(std::min<std::uint64_t>(most, 0x7ffff000)));
            if (n > 0) {
                file_.offset += static_cast<std::uint64_t>(n);
                file_.length -= static_cast<std::uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return stream_->wait_writable([self = shared_from_this()](const ErrorCode& ec) {
                    if (ec) return self->end();
                    self->send_file();
                });
            }
            return end();  // the file shrank, or the connection failed
        }
        written({});
    }

    // Over TLS the file goes through the record layer, one chunk at a time.
    void send_file_chunk() {
        const std::uint64_t chunk = std::min(file_.chunk_size ? file_.chunk_size : kDefaultChunk, kLargestChunk);
        chunk_.resize(static_cast<std::size_t>(std::min(chunk, file_.length)));
        ssize_t n;
        do n = ::pread(file_.file->fd(), chunk_.data(), chunk_.size(), static_cast<off_t>(file_.offset));
        while (n < 0 && errno == EINTR);
        if (n <= 0) return end();
        file_.offset += static_cast<std::uint64_t>(n);
        file_.length -= static_cast<std::uint64_t>(n);
        asio::async_write(*stream_, asio::buffer(chunk_.data(), static_cast<std::size_t>(n)),
                          [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
                              if (ec) return self->end();
                              self->send_file();
                          });
    }

    void written(const ErrorCode& ec) {
        exchange_.reset();
        file_ = {};
        if (ec || !keep_alive_ || draining_) return end();
        if (!parser_->is_done()) return drain_body();
        read_request();
    }

    bool expects_continue() const {
        const auto& message = parser_->get();
        const auto expect = message.find(http::field::expect);
        return message.version() >= 11 && expect != message.end() &&
               web_header_name_equals(expect->value(), "100-continue");
    }

    // Whether the rest of an unread body can be read and dropped: not when
    // the client waits for "100 Continue" before it sends it, nor when it
    // declared more than the request body limit.
    bool body_disposable() const {
        if (expects_continue() && !continued_) return false;
        const auto declared = parser_->content_length_remaining();
        return !declared || *declared <= context_->body_drain_limit;
    }

    // Reads the next piece of the body into the piece buffer, under the
    // header time limit (so a body that stops arriving ends the connection).
    void read_body_piece() {
        piece_.resize(kBodyPiece);
        auto& body = parser_->get().body();
        body.data = piece_.data();
        body.size = piece_.size();
        body.more = true;
        arm_header_timer();
        parse(false, [self = shared_from_this()](ErrorCode ec) {
            self->stream_->set_deadline(std::nullopt);
            if (ec == http::error::need_buffer) ec = {};
            if (ec || self->ended_) {
                self->closing_ = true;
                if (ec == http::error::body_limit) return self->body_read(fail(std::string(kWebBodyTooLarge)));
                return self->body_read(fail(ec ? ec.message() : std::string("the connection has closed")));
            }
            const std::size_t got = self->piece_.size() - self->parser_->get().body().size;
            if (got > 0 && self->body_sink_) {
                if (auto taken = self->body_sink_(std::string_view(self->piece_.data(), got)); !taken)
                    return self->body_read(std::move(taken));
            }
            if (self->parser_->is_done()) return self->body_read({});
            self->read_body_piece();
        });
    }

    void body_read(Result<void> outcome) {
        body_sink_ = nullptr;
        piece_.clear();
        piece_.shrink_to_fit();
        if (auto done = std::exchange(body_done_, nullptr)) done(std::move(outcome));
    }

    // After the response: the unread rest of the body, up to the limit.
    void drain_body() {
        if (!body_limited_) parser_->body_limit(context_->body_drain_limit);
        body_done_ = [self = shared_from_this()](Result<void> outcome) {
            if (!outcome) return self->end();
            self->read_request();
        };
        read_body_piece();
    }

    void refuse(std::uint16_t status, std::string body = {}) {
        head_ = refusal(status, std::move(body));
        asio::async_write(*stream_, asio::buffer(head_),
                          [self = shared_from_this()](const ErrorCode&, std::size_t) { self->end(); });
    }

    // Says goodbye as the protocol has it, within the header time limit, and closes.
    void end() {
        if (ended_) return close_now();
        ended_ = true;
        arm_header_timer();
        stream_->shutdown([self = shared_from_this()] { self->close_now(); });
    }

    std::shared_ptr<const WebServeContext> context_;
    std::shared_ptr<ByteStream> stream_;
    std::optional<std::uint64_t> id_;
    std::optional<SocketAddress> local_;
    std::optional<SocketAddress> remote_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    std::shared_ptr<Http1Exchange> exchange_;
    std::string head_;
    WebFileBody file_;
    std::vector<char> chunk_;
    std::vector<char> piece_;  // of the body being read
    WebBodySink body_sink_;
    WebBodyDone body_done_;
    bool continued_ = false;      // "100 Continue" was sent for this request
    bool body_limited_ = false;   // the route set the body's limit
    bool keep_alive_ = false;
    bool closing_ = false;
    bool draining_ = false;     // the service is ending: this request is the last
    bool handed_over_ = false;  // HTTP/2 has the transport
    bool ended_ = false;
};

void Http1Exchange::read_body(std::uint64_t limit, WebBodySink sink, WebBodyDone done) {
    asio::dispatch(executor_, [connection = connection_, limit, sink = std::move(sink), done = std::move(done)]() mutable {
        auto live = connection.lock();
        if (!live) return done(fail(std::string("the connection has closed")));
        live->read_body(limit, std::move(sink), std::move(done));
    });
}

}  // namespace

void web_http1_serve(IoContext& io, int fd, std::shared_ptr<const WebServeContext> context) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    const bool v6 =
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.ss_family == AF_INET6;
    const Executor executor = io.get_executor();
    std::shared_ptr<ByteStream> stream;
    if (context->tls) stream = std::make_shared<TlsStream>(executor, context->write_timeout, *context->tls);
    else stream = std::make_shared<PlainStream>(executor, context->write_timeout);
    auto connection = std::make_shared<Http1Connection>(std::move(context), std::move(stream));
    connection->start(v6 ? tcp::v6() : tcp::v4(), fd);
}

}  // namespace qv
