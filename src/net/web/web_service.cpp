/*
 * Runs a web listener from start to shutdown and passes its start result to a waiting thread.
 * web_service_spawn posts start(), which prepares the configuration and the connections' shared
 * context, resolves the address, and then binds, announces the port and begins accepting. From the
 * bind on, the service's own steps run on one strand, so the acceptor, the timer and the stop flag
 * need no lock. Each accepted socket leaves the strand for one of the runtime's loops. An abort
 * closes the listener, gives open connections a limited time to finish, and then finishes the
 * task.
 */
#include "net/web/web_service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/runtime/net_messages.h"
#include "net/runtime/net_settings.h"
#include "net/runtime/socket_address.h"
#include "net/web/tls_library.h"
#include "net/web/web_connection.h"
#include "net/web/web_router.h"
#include "net/web/web_session.h"
#include "net/web/web_settings.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"
#include "runtime/tls_provider.h"

namespace qv {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Takes the result under the lock and notifies after releasing it, so a woken waiter can take the
// mutex at once. A result that comes after close() is dropped too, since a waiter may already have
// been told Closed.
void WebStartSlot::deliver(Result<std::uint16_t> result) {
    {
        std::lock_guard lock(mutex_);
        if (result_ || closed_) return;
        result_ = std::move(result);
    }
    changed_.notify_all();
}

// Does nothing once a result is there, which lets the service's destructor call it
// unconditionally: a delivered port stays readable.
void WebStartSlot::close() {
    {
        std::lock_guard lock(mutex_);
        if (result_) return;
        closed_ = true;
    }
    changed_.notify_all();
}

// The predicate is tested before sleeping and after each wake-up, so a result delivered before the
// call returns at once and a spurious wake-up is ignored. TimedOut leaves the slot unchanged, so
// the caller may wait again.
WebStartSlot::Wait WebStartSlot::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return result_.has_value() || closed_; })) return Wait::TimedOut;
    return result_ ? Wait::Delivered : Wait::Closed;
}

std::string web_listener_error_text(std::string_view address, std::uint16_t port, bool address_in_use,
                                    std::string_view description) {
    if (address_in_use) return "Port " + std::to_string(port) + " is already in use; close the program using it";
    return "Failed to start Web service listener on `" + std::string(address) + "`: " + std::string(description);
}

// A colon in the host marks an IPv6 address: `::1` with port 8080 gives `[::1]:8080`, while
// `localhost` gives `localhost:8080` and `[::1]` gets no second pair of brackets.
std::string web_listen_address_text(std::string_view host, std::uint16_t port) {
    std::string shown(host);
    // Leading blanks are skipped just for the bracket test; the returned text keeps the host as it
    // was given.
    const std::string_view trimmed = [&] {
        std::string_view t = host;
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        return t;
    }();
    if (host.find(':') != std::string_view::npos && !trimmed.starts_with('[')) shown = "[" + shown + "]";
    return shown + ":" + std::to_string(port);
}

namespace {

constexpr auto kAcceptErrorPause = std::chrono::milliseconds(50);

// The application protocols the listener offers, in its order of preference
// (in ALPN's wire form).
constexpr unsigned char kAlpnProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Called by OpenSSL during the handshake with the client's protocol list. `*out` is set on a match
// alone, and then points to memory that outlives the call, as OpenSSL does not copy it here.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                unsigned int offered_length, void*) {
    unsigned char* chosen = nullptr;
    // The server's list goes first, so its order decides: a client offering both gets h2. Without
    // a common protocol NOACK lets the handshake go on with no protocol selected.
    if (SSL_select_next_proto(&chosen, out_length, kAlpnProtocols, sizeof kAlpnProtocols, offered,
                              offered_length) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// Reads until end of file without asking for the size first. An empty file gives an empty text,
// not an error.
Result<std::string> read_whole_file(const std::string& path, std::string_view what) {
    auto failed = [&](int err) {
        return fail("Failed to read " + std::string(what) + " `" + path + "`: " + os_error_text(err));
    };
    // O_NONBLOCK keeps the open from hanging on a path such as a FIFO without a writer; O_CLOEXEC
    // keeps the descriptor out of programs the process executes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return failed(errno);
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Saved first because close() may overwrite errno before the message is made.
        const int err = errno;
        ::close(fd);
        if (n < 0) return failed(err);
        return text;
    }
}

std::string description_of(const boost::system::error_code& ec) { return net_io_error(ec).text; }

// Kept alive by its pending handlers, each of which holds a shared pointer to it, so it must be
// created through make_shared before start() is called.
class WebService : public std::enable_shared_from_this<WebService> {
public:
    WebService(NetRuntime& runtime, WebListenConfig config, std::shared_ptr<NetServiceTask> task,
               std::shared_ptr<WebStartSlot> slot)
        : runtime_(runtime),
          io_(net_runtime_context(runtime)),
          strand_(asio::make_strand(io_)),
          acceptor_(strand_),
          pause_(strand_),
          config_(std::move(config)),
          task_(std::move(task)),
          slot_(std::move(slot)) {}

    // Wakes a waiter when the service goes away without having delivered; after a delivery this
    // changes nothing.
    ~WebService() { slot_->close(); }

    // Runs prepare() at once, then resolves the address asynchronously and continues on the
    // strand. A failure on either side goes both to the slot, for the waiting thread, and to the
    // task.
    void start() {
        auto failed = [this](std::string text) {
            slot_->deliver(fail(text));
            task_->finish({NetServiceOutcome::Kind::Failed, std::move(text)});
        };
        auto context = prepare();
        if (!context) return failed(std::move(context).error());
        context_ = std::move(context).value();
        address_ = web_listen_address_text(config_.host, config_.port);
        auto self = shared_from_this();
        address_text_resolve_async(io_, address_, [self, failed](Result<ResolvedAddresses, NetIoError> r) {
            // The resolver's handler need not run on the strand, but bind() and listening() use
            // the acceptor and must.
            asio::dispatch(self->strand_, [self, failed, r = std::move(r)]() mutable {
                auto port = self->bind(r);
                if (!port) return failed(std::move(port).error());
                self->listening(port.value());
            });
        });
    }

private:
    // Everything before the bind, in the order of the start.
    Result<std::shared_ptr<WebServeContext>> prepare() {
        ensure_tls_provider();
        // listening() relies on this check when it takes the first site for the banner.
        if (config_.sites.empty()) return fail(std::string("The Web service requires at least one site configuration"));
        auto key = web_session_key();
        if (!key) return fail("Failed to create session handler: " + std::move(key).error());
        auto session = WebSessionLayer::create(std::move(key).value());
        if (!session) return fail("Failed to create session handler: " + std::move(session).error());
        auto router = WebRouter::build(config_, std::move(session).value());
        if (!router) return fail(std::move(router).error());
        auto timeout = web_header_timeout();
        if (!timeout) return fail(std::move(timeout).error());
        // The value is not needed here; asking for it makes an invalid setting fail the start
        // instead of a later request.
        if (const Result<WebErrorDetail>& detail = web_error_detail(); !detail) return fail(detail.error());

        auto context = std::make_shared<WebServeContext>();
        context->router = std::move(router).value();
        context->header_timeout = timeout.value();
        context->write_timeout = io_default_timeout();
        // Above what the request path accepts, so that its own checks answer first.
        WebSettings limits;
        // If the limits could not be read, the defaults in WebSettings size the context and the
        // start goes on.
        if (const Result<WebSettings>& s = web_settings()) limits = s.value();
        // With the defaults this is 65536 + 4 * 128 + 65536 = 131584 bytes. The minimum on the
        // next line keeps the narrowing to 32 bits from wrapping.
        const std::uint64_t raw = limits.header_bytes_limit + 4 * limits.header_count_limit + 65536;
        context->header_limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(raw, UINT32_MAX));
        context->body_drain_limit = limits.request_body_limit;
        // Past the network's connection limit a new connection is closed at once.
        const Result<NetSettings>& net = net_settings();
        connections_ = std::make_shared<WebConnections>(
            static_cast<std::size_t>(net ? net.value().connection_limit : NetSettings{}.connection_limit));
        context->connections = connections_;
        if (config_.tls) {
            // Both files are read before the address is resolved, so an unreadable one ends the
            // start early; their contents are parsed later, in tls_context().
            cert_ = read_whole_file(config_.tls_cert, "TLS certificate");
            if (!cert_) return fail(cert_.error());
            key_ = read_whole_file(config_.tls_key, "TLS private key");
            if (!key_) return fail(key_.error());
        }
        return context;
    }

    // The TLS set-up with the files read at start; its failures are the listener's.
    Result<std::shared_ptr<asio::ssl::context>> tls_context() {
        if (std::string missing = tls_library_failure(); !missing.empty())
            return fail(web_listener_error_text(address_, config_.port, false, missing));
        // The asio calls below report errors by throwing system_error, which becomes an ordinary
        // start error here.
        try {
            auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
            // With these versions switched off, TLS 1.2 is the oldest one a client can negotiate.
            tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1);
            // The first certificate in the text is the server's own and those after it form the
            // chain. It is loaded before the key so that OpenSSL can refuse a key that does not
            // belong to it.
            tls->use_certificate_chain(asio::buffer(cert_.value()));
            tls->use_private_key(asio::buffer(key_.value()), asio::ssl::context::pem);
            SSL_CTX_set_alpn_select_cb(tls->native_handle(), select_alpn, nullptr);
            return tls;
        } catch (const boost::system::system_error& e) {
            return fail(web_listener_error_text(address_, config_.port, false, description_of(e.code())));
        }
    }

    // Tries the resolved addresses in order and keeps the first one that can listen. TLS is set up
    // before the resolver's result is looked at, so when both failed the TLS error is the one
    // reported.
    Result<std::uint16_t> bind(const Result<ResolvedAddresses, NetIoError>& resolved) {
        if (config_.tls) {
            auto tls = tls_context();
            if (!tls) return fail(std::move(tls).error());
            context_->tls = std::move(tls).value();
        }
        if (!resolved) return fail(web_listener_error_text(address_, config_.port, false, resolved.error().text));
        // Gives an empty address list an error to report.
        boost::system::error_code ec = asio::error::host_not_found;
        for (const SocketAddress& a : resolved.value()) {
            tcp::endpoint endpoint;
            std::memcpy(endpoint.data(), a.data(), a.length);
            endpoint.resize(a.length);
            // Drops the socket a failed attempt may have left open, as open() refuses an acceptor
            // that is already open. The steps after it run while `ec` is clear, so the first
            // failing step's error is kept.
            acceptor_.close(ec);
            acceptor_.open(endpoint.protocol(), ec);
            // Must come before bind() to have effect; it lets a restarted service bind while old
            // connections on the port are still in TIME_WAIT.
            if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
            if (!ec) acceptor_.bind(endpoint, ec);
            if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
            if (!ec) {
                // With port 0 configured the system picks the port, so the real one is read back
                // from the socket; the configured one serves when that fails.
                const tcp::endpoint bound = acceptor_.local_endpoint(ec);
                return ec ? config_.port : bound.port();
            }
        }
        // Closed without passing `ec`, which still holds the last address's error for the text
        // below.
        acceptor_.close();
        return fail(web_listener_error_text(address_, config_.port, ec == asio::error::address_in_use,
                                            description_of(ec)));
    }

    // The banner is written and flushed before the delivery, so it is out before the waiting
    // thread goes on. The abort hook posts stop() to the strand, whichever thread calls it.
    void listening(std::uint16_t port) {
        const std::string host =
            !config_.sites.front().domains.empty() ? config_.sites.front().domains.front() : config_.host;
        const std::string banner =
            "Web service: " + std::string(config_.tls ? "https" : "http") + "://" + host + ":" + std::to_string(port) + "\n";
        std::fwrite(banner.data(), 1, banner.size(), stdout);
        std::fflush(stdout);
        slot_->deliver(port);
        auto self = shared_from_this();
        task_->on_abort([self] { asio::post(self->strand_, [self] { self->stop(); }); });
        accept();
    }

    // Keeps one accept pending at a time; accepted() calls it again after each connection or
    // pause.
    void accept() {
        if (stopped_) return;
        acceptor_.async_accept([self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
            self->accepted(ec, std::move(socket));
        });
    }

    void accepted(const boost::system::error_code& ec, tcp::socket socket) {
        // Must come before the test for operation_aborted: closing the acceptor in stop()
        // completes the pending accept with that error, and end() would then finish the task while
        // connections are still answering.
        if (stopped_) return;  // stop() ends the service once its connections are done
        if (ec == asio::error::operation_aborted) return end();
        if (ec) {
            // Out of descriptors or memory for a moment: the listener waits and goes on.
            pause_.expires_after(kAcceptErrorPause);
            // The timer's error is ignored because a pause cut short by stop() reaches accept(),
            // which sees the flag and returns.
            pause_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->accept(); });
            return;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // The accepted socket is tied to the strand's executor, so its bare descriptor is taken
        // out to be served on another loop. If that fails, this connection is skipped and
        // accepting goes on.
        UniqueFd fd(socket.release(ignored));
        if (fd) {
            // The connection lives on the next loop from its first step on.
            IoContext& loop = net_runtime_next_loop(runtime_);
            // The posted handler owns the descriptor until release() hands it to web_http1_serve.
            // The shared pointer makes the handler copyable although the descriptor's owner is
            // not.
            asio::post(loop, [&loop, fd = std::make_shared<UniqueFd>(std::move(fd)), context = context_] {
                web_http1_serve(loop, fd->release(), context);
            });
        }
        accept();
    }

    // No new connection; those open answer the requests they began, within
    // the I/O time limit, and close; then the service ends.
    void stop() {
        // Set first, so that handlers already queued neither accept again nor end the service
        // early.
        stopped_ = true;
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        pause_.cancel();
        // The timer of the accept pauses now serves as the shutdown deadline. If it runs out, the
        // remaining connections are closed and the service ends.
        pause_.expires_after(io_default_timeout());
        pause_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            // An error means the timer was cancelled because the connections finished in time, and
            // that path calls end() itself.
            if (ec) return;
            self->connections_->close_all();
            self->end();
        });
        connections_->finish_all([self = shared_from_this()] {
            // Posted because the timer and the flag belong to the strand, while connections live
            // on other loops.
            asio::post(self->strand_, [self] {
                self->pause_.cancel();
                self->end();
            });
        });
    }

    // Also reached without stop() when an accept is aborted; setting the flag then keeps later
    // handlers from accepting again.
    void end() {
        stopped_ = true;
        task_->finish({NetServiceOutcome::Kind::Aborted, {}});
    }

    NetRuntime& runtime_;
    IoContext& io_;
    // Declared before the acceptor and the timer, which are built from it: members are initialised
    // in this order.
    asio::strand<asio::io_context::executor_type> strand_;
    tcp::acceptor acceptor_;
    asio::steady_timer pause_;
    WebListenConfig config_;
    std::shared_ptr<NetServiceTask> task_;
    std::shared_ptr<WebStartSlot> slot_;
    std::shared_ptr<WebConnections> connections_;
    // Shared with the connections. bind() adds the TLS context before the first accept, and this
    // class changes nothing in it afterwards.
    std::shared_ptr<WebServeContext> context_;
    std::string address_;
    // Filled by prepare() when TLS is on and read by tls_context(); without TLS both stay unused.
    Result<std::string> cert_ = std::string();
    Result<std::string> key_ = std::string();
    bool stopped_ = false;
};

}  // namespace

void web_service_spawn(NetRuntime& runtime, WebListenConfig config, std::shared_ptr<NetServiceTask> task,
                       std::shared_ptr<WebStartSlot> slot) {
    // The task is copied here, not moved, since the posted handler needs it too if start() throws.
    auto service = std::make_shared<WebService>(runtime, std::move(config), task, std::move(slot));
    asio::post(net_runtime_context(runtime), [service = std::move(service), task = std::move(task)]() mutable {
        try {
            service->start();
        } catch (const std::exception& e) {
            // The start slot closes with the service's last holder.
            task->finish({NetServiceOutcome::Kind::Fault, e.what()});
        }
    });
}

}  // namespace qv
