/*
 * Opens UDP sockets for scripts and moves datagrams through them. A listening socket is entered in
 * the id table and given to a ready loop, whose hooks turn arriving datagrams into events; a
 * connected one gets an entry but no loop, so it only sends. Sending runs on the calling thread:
 * it looks the id up, checks the closed flag and the size limit, resolves a name if need be and
 * waits for buffer room. Closing takes the entry out and sets the flag that the entry shares with
 * the receive loop.
 */
#include "net/udp/udp_socket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "lang/value_text.h"
#include "libs/bytes/bytes_support.h"
#include "net/runtime/net_event_queue.h"
#include "net/runtime/net_listener.h"
#include "net/runtime/net_messages.h"
#include "net/runtime/net_runtime_state.h"
#include "net/runtime/net_settings.h"
#include "net/runtime/ready_loop.h"
#include "net/runtime/socket_address.h"
#include "net/udp/udp_state_table.h"
#include "runtime/io_runtime.h"
#include "runtime/net_handle.h"

namespace qv {
namespace {

using Socket = std::shared_ptr<UniqueFd>;

// The largest UDP payload over IPv4.
constexpr std::uint64_t kLargestDatagram = 65507;
// Datagrams taken per wake-up before the receive task lets other work run.
constexpr int kReceiveBatch = 64;

// Connecting a UDP socket sends nothing: it fixes the peer for later sends, so success does not
// show that anyone listens there. The resolved addresses are tried in order and the first one the
// system accepts wins. The socket sits in a shared_ptr because the resolver's callback may need it
// after this function has returned.
IoOperation<UniqueFd> connect_to(std::string destination) {
    return [destination](IoContext& context, const std::shared_ptr<IoCancellation>&, IoDone<UniqueFd> done) {
        const SocketAddress any = *socket_address_parse("0.0.0.0:0");
        auto socket = std::make_shared<UniqueFd>(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!*socket || ::bind(socket->get(), any.data(), any.length) != 0)
            return done(fail(net_op_error_text("net.connect(udp): create socket", NetIoError::from_errno(errno))));
        address_text_resolve_async(context, destination, [destination, socket, done](Result<ResolvedAddresses, NetIoError> r) {
            if (!r) return done(fail(net_connect_error_text("udp", destination, r.error())));
            NetIoError last = no_address_error();
            for (const SocketAddress& a : r.value()) {
                if (::connect(socket->get(), a.data(), a.length) == 0) return done(std::move(*socket));
                last = NetIoError::from_errno(errno);
            }
            done(fail(net_connect_error_text("udp", destination, last)));
        });
    };
}

// What a receive task does each time the socket has datagrams: each one
// read with recvmsg, whose MSG_TRUNC tells a datagram longer than the buffer
// (which the system would cut silently): that is a receive error, "Message
// too long", and the datagram is lost. A full event queue costs the datagram
// in question; receiving goes on.
ReadyLoopHooks receive_hooks(std::uint64_t id, ClosedFlag closed, NetEventSender sender, std::uint64_t message_limit) {
    // One buffer serves the whole loop, since each payload is copied out before the next read. Its
    // size is the smaller bound: a message limit of 1000 gives 1000 bytes, one of 1000000 gives
    // 65507.
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(std::min(message_limit, kLargestDatagram));
    ReadyLoopHooks hooks;
    hooks.take = [id, closed, sender, buffer](IoContext&, int fd) -> std::optional<NetIoError> {
        // At most 64 rounds run per call, and the flag is read before each, so a close stops the
        // batch at the next datagram. What is left in the socket stays for a later call. An
        // interrupted read uses up a round too.
        for (int i = 0; i < kReceiveBatch && !closed->load(); ++i) {
            SocketAddress from;
            iovec part{buffer->data(), buffer->size()};
            msghdr message{};
            message.msg_name = from.data();
            message.msg_namelen = sizeof from.storage;
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return NetIoError::from_errno(errno);
            }
            if (message.msg_flags & MSG_TRUNC) return NetIoError::from_errno(EMSGSIZE);
            from.length = message.msg_namelen;
            // A zero-length datagram is valid in UDP, so an `n` of 0 also gets here and yields an
            // event with an empty payload.
            NetEvent data = net_event(NetEventKind::UdpData, std::nullopt, id);
            data.text = from.text();
            data.payload.assign(buffer->begin(), buffer->begin() + n);
            (void)sender.push(std::move(data));
        }
        return std::nullopt;
    };
    hooks.failed = [id, sender](const NetIoError& error) {
        (void)sender.push(net_error_event(NetEventKind::UdpError, net_op_error_text("udp.recv", error), std::nullopt, id));
    };
    // Balances the net_event_service_started call in udp_listen. After udp_socket_close the entry
    // is already out of the table, so the removal matters when the loop ends for another reason.
    hooks.ended = [id] {
        udp_socket_remove(id);
        net_event_service_ended();
    };
    return hooks;
}

std::string send_error(const NetIoError& error) { return net_op_error_text("udp.send", error); }

// The addresses a name resolves to, within the I/O time limit.
Result<ResolvedAddresses> resolve(const std::string& address) {
    // Wraps the callback lookup as an operation, so that io_block_on can hold the calling thread
    // until it ends or times out. send_datagram starts a limit of its own, so sending to a name
    // may wait for up to about twice the limit.
    IoOperation<ResolvedAddresses> operation = [address](IoContext& context, const std::shared_ptr<IoCancellation>&,
                                                         IoDone<ResolvedAddresses> done) {
        address_text_resolve_async(context, address, [done](Result<ResolvedAddresses, NetIoError> r) {
            if (!r) return done(fail(send_error(r.error())));
            done(std::move(r.value()));
        });
    };
    return io_block_on<ResolvedAddresses>(with_io_timeout<ResolvedAddresses>(io_default_timeout(), operation));
}

// One datagram, to `to` or to the connected destination: the bytes the
// system took. While the socket's buffer is full the calling thread waits
// for room, within the I/O time limit.
Result<std::uint64_t> send_datagram(int fd, std::span<const std::uint8_t> data, const SocketAddress* to) {
    const std::chrono::milliseconds limit = io_default_timeout();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const ssize_t n = to ? ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to->data(), to->length)
                             : ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::uint64_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(send_error(NetIoError::from_errno(errno)));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return fail("Asynchronous I/O task execution exceeded " + std::to_string(limit.count()) + " milliseconds");
        // Waits in slices of at most a second: with 2500 ms left and no room, the polls last up to
        // 1000, 1000 and 500 ms. The poll's result is not needed, because the next send shows
        // whether room came.
        pollfd room{fd, POLLOUT, 0};
        (void)::poll(&room, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    }
}

Value socket_value(const std::string& address, std::uint64_t id) {
    return net_handle_value(ValueKind::UdpSocket, StringObject::make(address), id);
}

}  // namespace

Result<Value> udp_listen(const std::string& bind) {
    const Result<NetSettings>& settings = net_settings();
    if (!settings) return fail(settings.error());
    auto bound = net_bind("udp", bind, SOCK_DGRAM);
    if (!bound) return fail(std::move(bound).error());
    const std::string address = bound.value().address;
    auto socket = std::make_shared<UniqueFd>(std::move(bound.value().fd));

    ClosedFlag closed = make_closed_flag();
    // The socket is registered before its loop starts because the hooks carry the id. The service
    // is counted just before the start, so a missing event sender leaves only the entry to undo.
    auto id = udp_socket_insert({std::nullopt, socket, closed}, settings.value().connection_limit);
    if (!id) return fail(std::move(id).error());
    auto sender = net_event_sender();
    if (!sender) {
        udp_socket_remove(id.value());
        return fail(std::move(sender).error());
    }
    net_event_service_started();
    if (auto started = net_ready_loop_start(
            socket, closed, receive_hooks(id.value(), closed, sender.value(), settings.value().message_limit));
        !started) {
        // When the start fails, the two steps of the ended hook are done here instead.
        udp_socket_remove(id.value());
        net_event_service_ended();
        return fail("net.listen(udp): failed to start `" + address + "`: " + started.error());
    }
    return socket_value(address, id.value());
}

Result<Value> udp_connect(const std::string& destination) {
    const Result<NetSettings>& settings = net_settings();
    if (!settings) return fail(settings.error());
    auto connected = io_block_on<UniqueFd>(with_io_timeout<UniqueFd>(io_default_timeout(), connect_to(destination)));
    if (!connected) return fail(std::move(connected).error());
    auto socket = std::make_shared<UniqueFd>(std::move(connected.value()));
    const auto local = socket_local_address(socket->get());
    const std::string address = local ? local->text() : "0.0.0.0:0";
    // No receive loop and no service count go with this entry, so it stays in the table until
    // udp_socket_close takes it out.
    auto id = udp_socket_insert({destination, std::move(socket), make_closed_flag()}, settings.value().connection_limit);
    if (!id) return fail(std::move(id).error());
    return socket_value(address, id.value());
}

Result<std::uint64_t> udp_socket_send(std::uint64_t id, std::span<const std::uint8_t> data, const std::string& address) {
    // The copy shares ownership of the descriptor, so `fd` stays open through this send even if
    // another thread closes the socket meanwhile.
    auto entry = udp_socket_lookup(id);
    if (!entry) return fail(std::move(entry).error());
    if (entry.value().closed->load()) return fail(net_closed_error_text("udp.send", "socket"));
    auto limit = net_message_limit();
    if (!limit) return fail(std::move(limit).error());
    if (data.size() > limit.value()) return fail(net_message_too_large_text("udp.send", data.size(), limit.value()));
    if (auto runtime = io_runtime_get(); !runtime) return fail(runtime.error());
    const int fd = entry.value().socket->get();
    // An address given by the caller wins over the stored destination. Without one, a socket from
    // udp_listen has nowhere to send and fails, while a connected one uses its fixed peer.
    if (address.empty()) {
        if (!entry.value().destination) return fail(std::string("udp.send: destination address is required"));
        return send_datagram(fd, data, nullptr);
    }
    // An IP address is sent to at once; a name is resolved first.
    auto target = address_text_target(address);
    if (!target) return fail(send_error(target.error()));
    if (target.value().literal) return send_datagram(fd, data, &*target.value().literal);
    auto resolved = resolve(address);
    if (!resolved) return fail(std::move(resolved).error());
    if (resolved.value().empty()) return fail(send_error(NetIoError::invalid_input("no addresses to send data to")));
    // Only the first resolved address is tried; a failure there is reported without going on to
    // the others.
    return send_datagram(fd, data, &resolved.value().front());
}

Result<Value> udp_socket_close(std::uint64_t id) {
    auto taken = udp_socket_take(id);
    if (!taken) return fail(std::move(taken).error());
    // The first close finds the entry and raises the flag; a later one finds none and still
    // answers true. The descriptor itself closes when the last holder lets go of the shared
    // pointer.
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
        // A missing second argument becomes the empty string, which udp_socket_send takes as the
        // socket's own destination.
        const std::string address = args.size() > 1 ? value_to_string(args[1]) : std::string();
        auto sent = udp_socket_send(id, data.bytes(), address);
        if (!sent) return fail(std::move(sent).error());
        return Value::integer(static_cast<std::int64_t>(sent.value()));
    }
    if (name == "close") return udp_socket_close(id);
    return fail("udp socket has no method `" + std::string(name) + "`");
}

}  // namespace qv
