/*
 * Binds listening sockets and runs the accept side of TCP and WebSocket servers.
 * `net_server_listen` binds first, then registers the server and its closed flag, gets an event
 * sender, counts the service and starts a ready loop whose hooks accept connections, report
 * failures and clean up. The closed flag is shared by the server's table and the loop, so setting
 * it through the table ends the accepting. Whatever was registered or counted before a failing
 * step is undone before the error is returned.
 */
#include "net/runtime/net_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/runtime/net_runtime_state.h"
#include "net/runtime/ready_loop.h"
#include "net/runtime/socket_address.h"
#include "runtime/net_handle.h"

namespace qv {

namespace {

// Connections taken per wake-up before the loop lets other work run.
constexpr int kAcceptBatch = 64;

// Tries a single address. The descriptor belongs to `fd` from the start, so a failed step closes
// it on return, after `errno` has been read into the error.
Result<UniqueFd, NetIoError> bind_to(const SocketAddress& a, int type) {
    UniqueFd fd(::socket(a.storage.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return fail(NetIoError::from_errno(errno));
    const int on = 1;
    const bool stream = type == SOCK_STREAM;
    // The order matters: the address reuse option affects only a bind that follows it, and
    // listening needs a bound socket. For a datagram socket, only the bind runs.
    if ((stream && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        ::bind(fd.get(), a.data(), a.length) != 0 || (stream && ::listen(fd.get(), SOMAXCONN) != 0))
        return fail(NetIoError::from_errno(errno));
    return fd;
}

IoOperation<UniqueFd> bind_first(std::string protocol, std::string bind, int type) {
    return [protocol, bind, type](IoContext& context, const std::shared_ptr<IoCancellation>&, IoDone<UniqueFd> done) {
        address_text_resolve_async(context, bind, [protocol, bind, type, done](Result<ResolvedAddresses, NetIoError> r) {
            if (!r) return done(fail(net_listen_error_text(protocol, bind, r.error())));
            // Stays in use when the resolver returns an empty list. Otherwise each failure
            // replaces the one before, so if the first address is in use and the second is not
            // available, the message tells only of the second.
            NetIoError last = no_address_error();
            for (const SocketAddress& a : r.value()) {
                auto fd = bind_to(a, type);
                if (fd) return done(std::move(fd.value()));
                last = std::move(fd.error());
            }
            done(fail(net_listen_error_text(protocol, bind, last)));
        });
    };
}

}  // namespace

Result<BoundSocket> net_bind(std::string_view protocol, const std::string& bind, int type) {
    // The time limit covers the name lookup and the binding together.
    auto bound = io_block_on<UniqueFd>(with_io_timeout<UniqueFd>(io_default_timeout(),
                                                                 bind_first(std::string(protocol), bind, type)));
    if (!bound) return fail(std::move(bound).error());
    BoundSocket socket{std::move(bound.value()), bind};
    // Asking the socket matters for port 0: the system then picks the port, and only the local
    // address shows which one.
    if (auto local = socket_local_address(socket.fd.get())) socket.address = local->text();
    return socket;
}

namespace {

// The accept loop's ready loop: what is waiting now, at most a batch, so
// that other work gets its turn.
ReadyLoopHooks accept_hooks(const ServerKind& kind, std::uint64_t server, const NetEventSender& sender,
                            ClosedFlag closed, AcceptedHandler accepted) {
    ReadyLoopHooks loop;
    loop.take = [closed, accepted = std::move(accepted)](IoContext& context, int fd) -> std::optional<NetIoError> {
        // The connections are spread over the runtime's loops in turn.
        auto runtime = io_runtime_get();
        // The flag is read again before each accept, so a close takes effect within a batch.
        // Interrupted and abandoned accepts also use up a turn, which keeps the batch bounded.
        for (int i = 0; i < kAcceptBatch && !closed->load(); ++i) {
            SocketAddress peer;
            // `accept4` reads this length as the room available and overwrites it with the length
            // of the peer's address, so it has to be set for each call.
            peer.length = sizeof peer.storage;
            const int socket = ::accept4(fd, peer.data(), &peer.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (socket >= 0) {
                // Without a runtime to choose from, the connection stays on the loop that accepted
                // it.
                accepted(runtime ? io_runtime_next_loop(*runtime.value()) : context, UniqueFd(socket), peer);
                continue;
            }
            // A connection the peer gave up before it was taken is no failure of ours.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            // Nothing more is waiting, which is the normal end of a batch and not an error.
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return NetIoError::from_errno(errno);
        }
        return std::nullopt;
    };
    // The hooks outlive this call while `kind` is just a reference, so they capture copies of the
    // fields they need.
    const std::string operation = std::string(kind.protocol) + ".accept";
    loop.failed = [operation, error_event = kind.error_event, server, sender](const NetIoError& error) {
        (void)sender.push(net_error_event(error_event, net_op_error_text(operation, error), server, std::nullopt));
    };
    // The server leaves its table before the count drops and Wake is posted, so the script's
    // thread finds it gone when it wakes.
    loop.ended = [remove = kind.remove_server, server] {
        remove(server);
        net_event_service_ended();
    };
    return loop;
}

}  // namespace

Result<Value> net_server_listen(const ServerKind& kind, const std::string& bind, const MakeAcceptedHandler& make) {
    const Result<NetSettings>& settings = net_settings();
    if (!settings) return fail(settings.error());
    auto listener = net_bind(kind.protocol, bind, SOCK_STREAM);
    if (!listener) return fail(std::move(listener).error());
    const std::string address = listener.value().address;

    ClosedFlag closed = make_closed_flag();
    auto id = kind.register_server(closed);
    if (!id) return fail(std::move(id).error());  // the listener closes here
    const std::uint64_t server = id.value();
    auto sender = net_event_sender();
    if (!sender) {
        kind.remove_server(server);
        return fail(std::move(sender).error());
    }
    // Counted before the loop starts, because the loop's end counts it down. If that came first,
    // the decrement would be ignored at 0 and the later increment would leave the count at 1 with
    // no service behind it.
    net_event_service_started();
    ReadyLoopHooks hooks = accept_hooks(kind, server, sender.value(), closed, make(server, sender.value(), settings.value()));
    auto descriptor = std::make_shared<UniqueFd>(std::move(listener.value().fd));
    if (auto started = net_ready_loop_start(std::move(descriptor), closed, std::move(hooks)); !started) {
        kind.remove_server(server);
        net_event_service_ended();
        return fail("net.listen(" + std::string(kind.protocol) + "): failed to start `" + address + "`: " +
                    started.error());
    }
    return net_handle_value(kind.handle, StringObject::make(address), server);
}

// The caller has already set the flag by the time `marked` arrives, so the Wake follows the change
// it announces. On a poisoned table no Wake is posted.
Result<Value> net_server_closed(Result<void> marked) {
    if (!marked) return fail(std::move(marked).error());
    net_post_wake();
    return Value::boolean(true);
}

}  // namespace qv
