/*
 * Starts a WebSocket server by handing the common listener code a server kind and a function that
 * builds the connection handler once the server's id is known.
 */
#include "net/websocket/ws_server.h"

#include "net/runtime/net_listener.h"
#include "net/websocket/ws_state_table.h"
#include "net/websocket/ws_stream.h"

namespace qv {

Result<Value> ws_listen(const std::string& bind, const std::string& route) {
    static constexpr ServerKind kWs{"ws", NetEventKind::WsError, ValueKind::WsServer, ws_server_register,
                                    ws_server_remove};
    return net_server_listen(kWs, bind, [route](std::uint64_t server, const NetEventSender& sender, const NetSettings& s) {
        // One constant block serves each connection of this server, so they share its route,
        // sender and limits.
        auto side = std::make_shared<const WsServerSide>(WsServerSide{
            server, route, sender, {s.connection_limit, s.message_limit, s.write_queue_limit, s.idle_ttl_ms}});
        return [side](IoContext& context, UniqueFd fd, const SocketAddress& peer) {
            ws_accept_connection(context, std::move(fd), peer.text(), side);
        };
    });
}

}  // namespace qv
