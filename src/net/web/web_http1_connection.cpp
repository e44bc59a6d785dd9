// HTTP/1.1 connections on Beast's parser: each request's header is read
// under the header time limit, handed to the routing tree as a WebExchange,
// and its response written back (files through sendfile on plain
// connections, in chunks over TLS). Connections stay open between requests
// unless the client or an unread request body says otherwise.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "net/runtime/socket_address.h"
#include "net/web/web_connection.h"
#include "net/web/web_exchange.h"
#include "net/web/web_router.h"
#include "net/web/web_status.h"

namespace qv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Files up to this size are read into memory and written with their head.
constexpr std::uint64_t kInlineFileLimit = 65536;
// The read size of files sent over TLS when the site names none, and the most a site may name.
constexpr std::uint64_t kDefaultChunk = 65536;
constexpr std::uint64_t kLargestChunk = 16777216;

std::optional<SocketAddress> address_of(const tcp::endpoint& endpoint) {
    SocketAddress a;
    if (endpoint.size() > sizeof a.storage) return std::nullopt;
    std::memcpy(a.data(), endpoint.data(), endpoint.size());
    a.length = static_cast<socklen_t>(endpoint.size());
    return a;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

bool framing_header(std::string_view name) {
    return web_header_name_equals(name, "Content-Length") || web_header_name_equals(name, "Connection") ||
           web_header_name_equals(name, "Transfer-Encoding") || web_header_name_equals(name, "Keep-Alive");
}

// A response status that never carries a body.
bool bodiless_status(std::uint16_t status) { return status < 200 || status == 204 || status == 304; }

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
    if (!bodiless_status(status)) head += "Content-Length: " + std::to_string(response.body_length()) + "\r\n";
    if (!keep_alive) head += "Connection: close\r\n";
    else if (version == 10) head += "Connection: keep-alive\r\n";
    head += "\r\n";
    return head;
}

// What a request that cannot be read is answered with before the connection closes.
std::string refusal(std::uint16_t status) {
    const std::string body = std::to_string(status) + " " + std::string(web_status_reason(status));
    return "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class Http1Exchange final : public WebExchange {
public:
    explicit Http1Exchange(Strand strand) : strand_(std::move(strand)) {}
    void post(std::function<void()> work) override { asio::post(strand_, std::move(work)); }

private:
    Strand strand_;
};

template <class Stream>
class Http1Connection final : public WebConnection, public std::enable_shared_from_this<Http1Connection<Stream>> {
public:
    template <class... StreamArgs>
    Http1Connection(std::shared_ptr<const WebServeContext> context, Strand strand, StreamArgs&&... args)
        : context_(std::move(context)), strand_(strand), stream_(std::forward<StreamArgs>(args)...) {}

    ~Http1Connection() override {
        if (id_) context_->connections->remove(*id_);
    }

    void start(tcp::socket::protocol_type protocol, int fd) {
        boost::system::error_code ec;
        socket().assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        id_ = context_->connections->add(this->weak_from_this());
        if (!id_) {
            socket().close(ec);
            return;
        }
        if (auto local = socket().local_endpoint(ec); !ec) local_ = address_of(local);
        if (auto remote = socket().remote_endpoint(ec); !ec) remote_ = address_of(remote);
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            lowest().expires_after(context_->header_timeout);
            stream_.async_handshake(asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](const boost::system::error_code& e) {
                                        if (e) return self->end();
                                        self->read_request();
                                    });
        } else {
            read_request();
        }
    }

    void close() override {
        asio::post(strand_, [self = this->shared_from_this()] { self->lowest().close(); });
    }

private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
    tcp::socket& socket() { return lowest().socket(); }
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

    void read_request() {
        parser_.emplace();
        parser_->header_limit(context_->header_limit);
        parser_->body_limit(boost::none);
        lowest().expires_after(context_->header_timeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                    self->header_read(ec);
                                });
    }

    void header_read(const boost::system::error_code& ec) {
        lowest().expires_never();
        if (ec == http::error::header_limit) return refuse(431);
        if (ec == http::error::end_of_stream || (ec && &ec.category() != &http::make_error_code(http::error::bad_target).category()))
            return end();
        if (ec) return refuse(400);

        exchange_ = std::make_shared<Http1Exchange>(strand_);
        fill_request(exchange_->request);
        try {
            context_->router->serve(exchange_, [self = this->shared_from_this()] {
                asio::dispatch(self->strand_, [self] { self->write_response(); });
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
        // The absolute form names the scheme and authority before the path.
        if (const std::size_t scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with('/')) {
            const std::size_t path = target.find('/', scheme + 3);
            target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
        }
        const std::size_t question = target.find('?');
        request.path = std::string(target.substr(0, question));
        if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
        request.version = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
        request.scheme = kTls ? "https" : "http";
        for (const auto& field : message) {
            std::string name = lower(field.name_string());
            if (name == "host" && !request.host) request.host = std::string(field.value());
            request.headers.add(std::move(name), std::string(field.value()));
        }
        request.local = local_;
        request.remote = remote_;
    }

    void write_response() {
        const WebRequest& request = exchange_->request;
        WebResponse& response = exchange_->response;
        const bool head_request = request.method == "HEAD";
        // A body the route did not read is still on the wire: the connection ends after this answer.
        keep_alive_ = !closing_ && parser_->get().keep_alive() && parser_->is_done();
        const bool send_body = !head_request && !bodiless_status(response.status_or_ok());
        if (send_body && response.file && response.file->length <= kInlineFileLimit) {
            if (!read_inline(*response.file, response.body)) return end();
            response.file.reset();
        }
        head_ = response_head(response, keep_alive_, parser_->get().version());
        auto self = this->shared_from_this();
        if (!send_body || !response.file) {
            const std::array<asio::const_buffer, 2> buffers = {
                asio::buffer(head_), send_body ? asio::buffer(response.body) : asio::const_buffer()};
            return asio::async_write(stream_, buffers, [self](const boost::system::error_code& ec, std::size_t) {
                self->written(ec);
            });
        }
        file_ = *response.file;
        asio::async_write(stream_, asio::buffer(head_), [self](const boost::system::error_code& ec, std::size_t) {
            if (ec) return self->end();
            self->send_file();
        });
    }

    static bool read_inline(const WebFileBody& file, std::string& out) {
        out.resize(static_cast<std::size_t>(file.length));
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::pread(file.file->fd(), out.data() + done, out.size() - done,
                                      static_cast<off_t>(file.offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The file's part, from file_.offset on, file_.length bytes.
    void send_file() {
        if (file_.length == 0) return written({});
        if constexpr (kTls) {
            const std::uint64_t chunk = std::min(file_.chunk_size ? file_.chunk_size : kDefaultChunk, kLargestChunk);
            chunk_.resize(static_cast<std::size_t>(std::min(chunk, file_.length)));
            ssize_t n;
            do n = ::pread(file_.file->fd(), chunk_.data(), chunk_.size(), static_cast<off_t>(file_.offset));
            while (n < 0 && errno == EINTR);
            if (n <= 0) return end();
            file_.offset += static_cast<std::uint64_t>(n);
            file_.length -= static_cast<std::uint64_t>(n);
            asio::async_write(stream_, asio::buffer(chunk_.data(), static_cast<std::size_t>(n)),
                              [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                  if (ec) return self->end();
                                  self->send_file();
                              });
        } else {
            boost::system::error_code mode;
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
                    return socket().async_wait(tcp::socket::wait_write,
                                               [self = this->shared_from_this()](const boost::system::error_code& ec) {
                                                   if (ec) return self->end();
                                                   self->send_file();
                                               });
                }
                return end();  // the file shrank, or the connection failed
            }
            written({});
        }
    }

    void written(const boost::system::error_code& ec) {
        exchange_.reset();
        file_ = {};
        if (ec || !keep_alive_) return end();
        read_request();
    }

    void refuse(std::uint16_t status) {
        head_ = refusal(status);
        asio::async_write(stream_, asio::buffer(head_),
                          [self = this->shared_from_this()](const boost::system::error_code&, std::size_t) {
                              self->end();
                          });
    }

    // Says goodbye as the protocol has it, within the header time limit, and closes.
    void end() {
        if (ended_) return;
        ended_ = true;
        boost::system::error_code ignored;
        if constexpr (kTls) {
            lowest().expires_after(context_->header_timeout);
            stream_.async_shutdown([self = this->shared_from_this()](const boost::system::error_code&) {
                self->lowest().close();
            });
        } else {
            socket().shutdown(tcp::socket::shutdown_send, ignored);
            lowest().close();
        }
    }

    std::shared_ptr<const WebServeContext> context_;
    Strand strand_;
    Stream stream_;
    std::optional<std::uint64_t> id_;
    std::optional<SocketAddress> local_;
    std::optional<SocketAddress> remote_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<Http1Exchange> exchange_;
    std::string head_;
    WebFileBody file_;
    std::vector<char> chunk_;
    bool keep_alive_ = false;
    bool closing_ = false;
    bool ended_ = false;
};

}  // namespace

void web_http1_serve(IoContext& io, int fd, std::shared_ptr<const WebServeContext> context) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.ss_family == AF_INET6;
    const tcp protocol = v6 ? tcp::v6() : tcp::v4();
    Strand strand = asio::make_strand(io);
    if (context->tls) {
        auto c = std::make_shared<Http1Connection<TlsStream>>(context, strand, strand, *context->tls);
        c->start(protocol, fd);
    } else {
        auto c = std::make_shared<Http1Connection<PlainStream>>(context, strand, strand);
        c->start(protocol, fd);
    }
}

}  // namespace qv
