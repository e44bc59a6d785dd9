#include "net/websocket/ws_server.h"

#include <sys/socket.h>

#include "net/runtime/net_event_queue.h"
#include "net/runtime/net_listener.h"
#include "net/runtime/net_messages.h"
#include "net/runtime/net_runtime_state.h"
#include "net/runtime/net_settings.h"
#include "net/websocket/ws_state_table.h"
#include "net/websocket/ws_stream.h"
#include "runtime/net_handle.h"

namespace qv {

Result<Value> ws_listen(const std::string& bind, const std::string& route) {
    const Result<NetSettings>& settings = net_settings();
    if (!settings) return fail(settings.error());
    const NetSettings& s = settings.value();
    auto listener = net_bind("ws", bind, SOCK_STREAM);
    if (!listener) return fail(std::move(listener).error());
    const std::string address = listener.value().address;

    ClosedFlag closed = make_closed_flag();
    auto id = ws_server_register(closed);
    if (!id) return fail(std::move(id).error());  // the listener closes here
    auto sender = net_event_sender();
    if (!sender) {
        ws_server_remove(id.value());
        return fail(std::move(sender).error());
    }
    net_event_service_started();
    const std::uint64_t server = id.value();
    auto side = std::make_shared<const WsServerSide>(WsServerSide{
        server, route, sender.value(), {s.connection_limit, s.message_limit, s.write_queue_limit, s.idle_ttl_ms}});
    AcceptLoopHooks hooks;
    hooks.accepted = [side](IoContext& context, UniqueFd fd, const SocketAddress& peer) {
        ws_accept_connection(context, std::move(fd), peer.text(), side);
    };
    hooks.failed = [side](const NetIoError& error) {
        side->sender.push(
            net_error_event(NetEventKind::WsError, net_op_error_text("ws.accept", error), side->server, std::nullopt));
    };
    hooks.ended = [server] {
        ws_server_remove(server);
        net_event_service_ended();
    };
    if (auto started = net_accept_loop_start(std::move(listener.value().fd), closed, std::move(hooks)); !started) {
        ws_server_remove(server);
        net_event_service_ended();
        return fail("net.listen(ws): failed to start `" + address + "`: " + started.error());
    }
    return net_handle_value(ValueKind::WsServer, StringObject::make(address), server);
}

}  // namespace qv
