#include "net/runtime/net_listener.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/runtime/socket_address.h"

namespace qv {

namespace asio = boost::asio;

namespace {

constexpr auto kClosedPoll = std::chrono::milliseconds(200);
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(50);
// Connections taken per wake-up before the loop lets other work run.
constexpr int kAcceptBatch = 64;

Result<UniqueFd, NetIoError> listen_on(const SocketAddress& a) {
    UniqueFd fd(::socket(a.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return fail(NetIoError::from_errno(errno));
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd.get(), a.data(), a.length) != 0 || ::listen(fd.get(), SOMAXCONN) != 0)
        return fail(NetIoError::from_errno(errno));
    return fd;
}

IoOperation<UniqueFd> listen_bind(std::string protocol, std::string bind) {
    return [protocol, bind](IoContext& context, const std::shared_ptr<IoCancellation>&, IoDone<UniqueFd> done) {
        address_text_resolve_async(context, bind, [protocol, bind, done](Result<ResolvedAddresses, NetIoError> r) {
            if (!r) return done(fail(net_listen_error_text(protocol, bind, r.error())));
            NetIoError last = no_address_error();
            for (const SocketAddress& a : r.value()) {
                auto fd = listen_on(a);
                if (fd) return done(std::move(fd.value()));
                last = std::move(fd.error());
            }
            done(fail(net_listen_error_text(protocol, bind, last)));
        });
    };
}

class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
public:
    AcceptLoop(IoContext& context, UniqueFd listener, ClosedFlag closed, AcceptLoopHooks hooks,
               IoDone<std::monostate> done)
        : context_(context),
          strand_(asio::make_strand(context)),
          listener_(strand_),
          poll_(strand_),
          pause_(strand_),
          closed_(std::move(closed)),
          hooks_(std::move(hooks)),
          done_(std::move(done)) {
        boost::system::error_code ignored;
        listener_.assign(listener.release(), ignored);
    }

    void start() {
        asio::post(strand_, [self = shared_from_this()] {
            self->watch_closed_flag();
            self->wait();
        });
    }

private:
    void watch_closed_flag() {
        poll_.expires_after(kClosedPoll);
        poll_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->ended_) return;
            if (self->closed_->load()) return self->end();
            self->watch_closed_flag();
        });
    }

    void wait() {
        if (ended_) return;
        if (closed_->load()) return end();
        listener_.async_wait(asio::posix::stream_descriptor::wait_read,
                             [self = shared_from_this()](const boost::system::error_code& ec) {
                                 if (self->ended_) return;
                                 if (ec) return self->failed(net_io_error(ec));
                                 self->take();
                             });
    }

    // Takes what is waiting now (at most a batch, so that other work on the
    // strand gets its turn), then waits again.
    void take() {
        for (int i = 0; i < kAcceptBatch; ++i) {
            if (closed_->load()) return end();
            SocketAddress peer;
            peer.length = sizeof peer.storage;
            const int fd = ::accept4(listener_.native_handle(), peer.data(), &peer.length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                hooks_.accepted(context_, UniqueFd(fd), peer);
                continue;
            }
            // A connection the peer gave up before it was taken is no failure of ours.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return failed(NetIoError::from_errno(errno));
        }
        wait();
    }

    void failed(const NetIoError& error) {
        hooks_.failed(error);
        pause_.expires_after(kAcceptErrorPause);
        pause_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->wait(); });
    }

    void end() {
        if (ended_) return;
        ended_ = true;
        poll_.cancel();
        pause_.cancel();
        boost::system::error_code ignored;
        listener_.close(ignored);
        hooks_.ended();
        done_(std::monostate{});
    }

    IoContext& context_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::posix::stream_descriptor listener_;
    asio::steady_timer poll_;
    asio::steady_timer pause_;
    const ClosedFlag closed_;
    AcceptLoopHooks hooks_;
    IoDone<std::monostate> done_;
    bool ended_ = false;
};

}  // namespace

Result<TcpListener> net_tcp_listen(std::string_view protocol, const std::string& bind) {
    auto bound = io_block_on<UniqueFd>(with_io_timeout<UniqueFd>(io_default_timeout(),
                                                                 listen_bind(std::string(protocol), bind)));
    if (!bound) return fail(std::move(bound).error());
    TcpListener listener{std::move(bound.value()), bind};
    if (auto local = socket_local_address(listener.fd.get())) listener.address = local->text();
    return listener;
}

Result<void> net_accept_loop_start(UniqueFd listener, ClosedFlag closed, AcceptLoopHooks hooks) {
    auto parts = std::make_shared<std::tuple<UniqueFd, ClosedFlag, AcceptLoopHooks>>(std::move(listener),
                                                                                     std::move(closed),
                                                                                     std::move(hooks));
    return io_spawn<std::monostate>(
        [parts](IoContext& context, const std::shared_ptr<IoCancellation>&, IoDone<std::monostate> done) {
            auto& [fd, flag, loop_hooks] = *parts;
            std::make_shared<AcceptLoop>(context, std::move(fd), std::move(flag), std::move(loop_hooks),
                                         std::move(done))
                ->start();
        });
}

}  // namespace qv
