#include "net/udp/udp_socket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "libs/bytes/bytes_support.h"
#include "lang/value_text.h"
#include "net/runtime/net_event_queue.h"
#include "net/runtime/net_messages.h"
#include "net/runtime/net_runtime_state.h"
#include "net/runtime/net_settings.h"
#include "net/runtime/net_task.h"
#include "net/runtime/socket_address.h"
#include "net/udp/udp_state_table.h"
#include "platform/unique_fd.h"
#include "runtime/io_runtime.h"
#include "runtime/net_handle.h"

namespace qv {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

struct UdpSocketHolder {
    explicit UdpSocketHolder(IoContext& context) : strand(asio::make_strand(context)), socket(strand) {}
    asio::strand<asio::io_context::executor_type> strand;
    udp::socket socket;  // its asynchronous work runs on `strand`
};

namespace {

constexpr auto kClosedPoll = std::chrono::milliseconds(200);
constexpr auto kReceiveErrorPause = std::chrono::milliseconds(50);
// The largest UDP payload over IPv4.
constexpr std::uint64_t kLargestDatagram = 65507;
// Datagrams taken per wake-up before the task lets other work run.
constexpr int kReceiveBatch = 64;

using Holder = std::shared_ptr<UdpSocketHolder>;

// A datagram socket of the address's family, bound to it.
Result<UniqueFd, NetIoError> bound_socket(const SocketAddress& a) {
    UniqueFd fd(::socket(a.storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.get(), a.data(), a.length) != 0) return fail(NetIoError::from_errno(errno));
    return fd;
}

Result<Holder, NetIoError> hold(IoContext& context, UniqueFd fd, const SocketAddress& family_of) {
    auto holder = std::make_shared<UdpSocketHolder>(context);
    boost::system::error_code ec;
    holder->socket.assign(family_of.is_v6() ? udp::v6() : udp::v4(), fd.get(), ec);
    if (ec) return fail(net_io_error(ec));
    (void)fd.release();  // the socket has it now
    return holder;
}

IoOperation<Holder> listen_bind(std::string bind) {
    return [bind](IoContext& context, const std::shared_ptr<IoCancellation>&, IoDone<Holder> done) {
        address_text_resolve_async(context, bind, [&context, bind, done](Result<ResolvedAddresses, NetIoError> r) {
            if (!r) return done(fail(net_listen_error_text("udp", bind, r.error())));
            NetIoError last = no_address_error();
            for (const SocketAddress& a : r.value()) {
                auto fd = bound_socket(a);
                auto holder = fd ? hold(context, std::move(fd.value()), a) : fail(std::move(fd.error()));
                if (holder) return done(std::move(holder.value()));
                last = std::move(holder.error());
            }
            done(fail(net_listen_error_text("udp", bind, last)));
        });
    };
}

IoOperation<Holder> connect_to(std::string destination) {
    return [destination](IoContext& context, const std::shared_ptr<IoCancellation>&, IoDone<Holder> done) {
        const SocketAddress any = *socket_address_parse("0.0.0.0:0");
        auto fd = bound_socket(any);
        if (!fd) return done(fail(net_op_error_text("net.connect(udp): create socket", fd.error())));
        auto socket = std::make_shared<UniqueFd>(std::move(fd.value()));
        address_text_resolve_async(
            context, destination,
            [&context, destination, socket, any, done](Result<ResolvedAddresses, NetIoError> r) {
                if (!r) return done(fail(net_connect_error_text("udp", destination, r.error())));
                NetIoError last = no_address_error();
                for (const SocketAddress& a : r.value()) {
                    if (::connect(socket->get(), a.data(), a.length) != 0) {
                        last = NetIoError::from_errno(errno);
                        continue;
                    }
                    auto holder = hold(context, std::move(*socket), any);
                    if (!holder) return done(fail(net_connect_error_text("udp", destination, holder.error())));
                    return done(std::move(holder.value()));
                }
                done(fail(net_connect_error_text("udp", destination, last)));
            });
    };
}

NetEvent udp_event(NetEventKind kind, std::uint64_t id) {
    NetEvent event;
    event.kind = kind;
    event.connection = id;
    return event;
}

// The receive task of a listening socket. Datagrams are read with recvmsg,
// whose MSG_TRUNC tells a datagram longer than the buffer (the system cuts
// it silently otherwise): such a datagram is a receive error, "Message too
// long", and is lost.
class ReceiveTask : public std::enable_shared_from_this<ReceiveTask> {
public:
    ReceiveTask(Holder holder, std::uint64_t id, ClosedFlag closed, NetEventSender sender, std::uint64_t message_limit,
                IoDone<std::monostate> done)
        : holder_(std::move(holder)),
          id_(id),
          closed_(std::move(closed)),
          sender_(sender),
          buffer_(static_cast<std::size_t>(std::min(message_limit, kLargestDatagram))),
          poll_(holder_->strand),
          pause_(holder_->strand),
          done_(std::move(done)) {}

    void start() {
        asio::post(holder_->strand, [self = shared_from_this()] {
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
        holder_->socket.async_wait(udp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (self->ended_) return;
            if (ec) return self->failed(net_io_error(ec));
            self->take();
        });
    }

    // Takes what has come (at most a batch), then waits again.
    void take() {
        for (int i = 0; i < kReceiveBatch; ++i) {
            if (closed_->load()) return end();
            SocketAddress from;
            iovec part{buffer_.data(), buffer_.size()};
            msghdr message{};
            message.msg_name = from.data();
            message.msg_namelen = sizeof from.storage;
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            const ssize_t n = ::recvmsg(holder_->socket.native_handle(), &message, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return failed(NetIoError::from_errno(errno));
            }
            if (message.msg_flags & MSG_TRUNC) return failed(NetIoError::from_errno(EMSGSIZE));
            from.length = message.msg_namelen;
            NetEvent data = udp_event(NetEventKind::UdpData, id_);
            data.text = from.text();
            data.payload.assign(buffer_.begin(), buffer_.begin() + n);
            // A full queue costs this datagram; receiving goes on.
            (void)sender_.push(std::move(data));
        }
        wait();
    }

    void failed(const NetIoError& error) {
        NetEvent event = udp_event(NetEventKind::UdpError, id_);
        event.message = net_op_error_text("udp.recv", error);
        (void)sender_.push(std::move(event));
        pause_.expires_after(kReceiveErrorPause);
        pause_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->wait(); });
    }

    void end() {
        if (ended_) return;
        ended_ = true;
        poll_.cancel();
        pause_.cancel();
        boost::system::error_code ignored;
        holder_->socket.cancel(ignored);
        udp_socket_remove(id_);
        net_event_service_ended();
        holder_.reset();
        done_(std::monostate{});
    }

    Holder holder_;
    const std::uint64_t id_;
    const ClosedFlag closed_;
    const NetEventSender sender_;
    Bytes buffer_;
    asio::steady_timer poll_;
    asio::steady_timer pause_;
    IoDone<std::monostate> done_;
    bool ended_ = false;
};

// One datagram, sent without waiting: the bytes sent, or the error number
// (EAGAIN while the socket's send buffer is full).
Result<std::uint64_t, int> send_now(int fd, std::span<const std::uint8_t> data, const SocketAddress* to) {
    for (;;) {
        const ssize_t n = to ? ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to->data(), to->length)
                             : ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::uint64_t>(n);
        if (errno != EINTR) return fail(errno);
    }
}

std::string send_error(const NetIoError& error) { return net_op_error_text("udp.send", error); }

// The send on the socket's strand, once the socket can take it: to the first
// address `address` resolves to, or to the connected destination without one.
IoOperation<std::uint64_t> send_later(Holder holder, std::shared_ptr<const Bytes> data, std::string address) {
    return [holder, data, address](IoContext& context, const std::shared_ptr<IoCancellation>& cancel,
                                   IoDone<std::uint64_t> done) {
        cancel->on_cancel([holder] {
            asio::post(holder->strand, [holder] {
                boost::system::error_code ignored;
                holder->socket.cancel(ignored);
            });
        });
        auto sent = [done](const boost::system::error_code& ec, std::size_t n) {
            if (ec) return done(fail(send_error(net_io_error(ec))));
            done(static_cast<std::uint64_t>(n));
        };
        if (address.empty())
            return asio::post(holder->strand, [holder, data, sent] { holder->socket.async_send(asio::buffer(*data), sent); });
        address_text_resolve_async(context, address, [holder, data, sent, done](Result<ResolvedAddresses, NetIoError> r) {
            if (!r) return done(fail(send_error(r.error())));
            if (r.value().empty())
                return done(fail(send_error(NetIoError::invalid_input("no addresses to send data to"))));
            const auto to = endpoint_of<udp::endpoint>(r.value().front());
            asio::post(holder->strand, [holder, data, sent, to] { holder->socket.async_send_to(asio::buffer(*data), to, sent); });
        });
    };
}

Value socket_value(const std::string& address, std::uint64_t id) {
    return net_handle_value(ValueKind::UdpSocket, StringObject::make(address), id);
}

}  // namespace

Result<Value> udp_listen(const std::string& bind) {
    const Result<NetSettings>& settings = net_settings();
    if (!settings) return fail(settings.error());
    auto bound = io_block_on<Holder>(with_io_timeout<Holder>(io_default_timeout(), listen_bind(bind)));
    if (!bound) return fail(std::move(bound).error());
    Holder holder = std::move(bound.value());
    const auto local = socket_local_address(holder->socket.native_handle());
    const std::string address = local ? local->text() : bind;

    ClosedFlag closed = make_closed_flag();
    auto id = udp_socket_insert({std::nullopt, holder, closed}, settings.value().connection_limit);
    if (!id) return fail(std::move(id).error());
    auto sender = net_event_sender();
    if (!sender) {
        udp_socket_remove(id.value());
        return fail(std::move(sender).error());
    }
    net_event_service_started();
    if (auto started = net_spawn_task<ReceiveTask>(holder, id.value(), closed, sender.value(),
                                                   settings.value().message_limit);
        !started) {
        udp_socket_remove(id.value());
        net_event_service_ended();
        return fail("net.listen(udp): failed to start `" + address + "`: " + started.error());
    }
    return socket_value(address, id.value());
}

Result<Value> udp_connect(const std::string& destination) {
    const Result<NetSettings>& settings = net_settings();
    if (!settings) return fail(settings.error());
    auto connected = io_block_on<Holder>(with_io_timeout<Holder>(io_default_timeout(), connect_to(destination)));
    if (!connected) return fail(std::move(connected).error());
    Holder holder = std::move(connected.value());
    const auto local = socket_local_address(holder->socket.native_handle());
    const std::string address = local ? local->text() : "0.0.0.0:0";
    auto id = udp_socket_insert({destination, std::move(holder), make_closed_flag()}, settings.value().connection_limit);
    if (!id) return fail(std::move(id).error());
    return socket_value(address, id.value());
}

Result<std::uint64_t> udp_socket_send(std::uint64_t id, std::span<const std::uint8_t> data, const std::string& address) {
    auto entry = udp_socket_lookup(id);
    if (!entry) return fail(std::move(entry).error());
    if (entry.value().closed->load()) return fail(net_closed_error_text("udp.send", "socket"));
    auto limit = net_message_limit();
    if (!limit) return fail(std::move(limit).error());
    if (data.size() > limit.value()) return fail(net_message_too_large_text("udp.send", data.size(), limit.value()));
    if (auto runtime = io_runtime_get(); !runtime) return fail(runtime.error());
    if (address.empty() && !entry.value().destination) return fail(std::string("udp.send: destination address is required"));

    // An IP address, or the connected destination, takes the datagram at
    // once unless the socket's buffer is full; a name is resolved first.
    const Holder& holder = entry.value().socket;
    std::optional<SocketAddress> to;
    if (!address.empty()) {
        auto target = address_text_target(address);
        if (!target) return fail(send_error(target.error()));
        to = target.value().literal;
    }
    if (address.empty() || to) {
        auto sent = send_now(holder->socket.native_handle(), data, to ? &*to : nullptr);
        if (sent) return sent.value();
        if (sent.error() != EAGAIN && sent.error() != EWOULDBLOCK)
            return fail(send_error(NetIoError::from_errno(sent.error())));
    }
    auto copy = std::make_shared<const Bytes>(data.begin(), data.end());
    return io_block_on<std::uint64_t>(
        with_io_timeout<std::uint64_t>(io_default_timeout(), send_later(holder, std::move(copy), address)));
}

Result<Value> udp_socket_close(std::uint64_t id) {
    auto taken = udp_socket_take(id);
    if (!taken) return fail(std::move(taken).error());
    if (taken.value()) {
        taken.value()->closed->store(true);
        net_post_wake();
    }
    return Value::boolean(true);
}

Result<Value> udp_socket_method(std::uint64_t id, std::string_view name, const std::vector<Value>& args) {
    if (name == "send") {
        ByteView data;
        if (!args.empty()) {
            auto converted = value_to_byte_vec(args[0], "udp.send");
            if (!converted) return fail(std::move(converted).error());
            data = std::move(converted.value());
        }
        const std::string address = args.size() > 1 ? value_to_string(args[1]) : std::string();
        auto sent = udp_socket_send(id, data.bytes(), address);
        if (!sent) return fail(std::move(sent).error());
        return Value::integer(static_cast<std::int64_t>(sent.value()));
    }
    if (name == "close") return udp_socket_close(id);
    return fail("udp socket has no method `" + std::string(name) + "`");
}

}  // namespace qv
