/*
 * Opens a client WebSocket connection and returns it to the script as a handle. ws_connect turns
 * the URL into a target, blocks the calling thread until the handshake ends or times out, enters
 * the connection in the shared table and only then starts the stream, which is given the table's
 * id. Failures come back as error texts, and a failed start also takes back the table entry and
 * the service count.
 */
#include "net/websocket/ws_client.h"

#include "libs/url/url_parser.h"
#include "net/runtime/net_event_queue.h"
#include "net/runtime/net_runtime_state.h"
#include "net/runtime/net_settings.h"
#include "net/websocket/ws_state_table.h"
#include "net/websocket/ws_stream.h"
#include "runtime/io_runtime.h"
#include "runtime/net_handle.h"

namespace qv {

Result<WsClientTarget> ws_client_target(const std::string& url) {
    auto parsed = url_parse(url);
    if (!parsed)
        return fail("net.connect(ws): invalid URL `" + url + "`: " + std::string(url_parse_error_message(parsed.error())));
    const UrlRecord& record = parsed.value();
    if (record.scheme != "ws")
        return fail("net.connect(ws): URL scheme `" + record.scheme +
                    "` is not supported; only `ws` is currently available");
    if (!record.host || record.host->empty()) return fail("net.connect(ws): URL `" + url + "` is missing host");
    const std::optional<std::uint16_t> port = record.port ? record.port : url_default_port(record.scheme);
    if (!port) return fail("net.connect(ws): URL `" + url + "` missing port");
    WsClientTarget target;
    target.url = url;
    target.address = *record.host + ":" + std::to_string(*port);
    target.host_header = record.host_and_port();
    target.request_target = record.pathname() + record.search();
    return target;
}

Result<Value> ws_connect(const std::string& url) {
    const Result<NetSettings>& settings = net_settings();
    if (!settings) return fail(settings.error());
    const NetSettings& s = settings.value();
    auto target = ws_client_target(url);
    if (!target) return fail(std::move(target).error());
    // Copied before the target is moved into the handshake; the stream and the returned handle
    // both need it later.
    const std::string peer = target.value().address;
    auto stream = io_block_on<std::shared_ptr<WsClientStream>>(with_io_timeout<std::shared_ptr<WsClientStream>>(
        io_default_timeout(), ws_client_handshake(std::move(target.value()))));
    if (!stream) return fail(std::move(stream).error());

    auto [writer, queue] = make_write_queue<WsOutbound>(s.write_queue_limit);
    ClosedFlag closed = make_closed_flag();
    auto sender = net_event_sender();
    if (!sender) return fail(std::move(sender).error());
    // Refused, the connection is dropped without a close frame.
    auto id = ws_connection_insert({writer, closed}, s.connection_limit);
    if (!id) return fail(std::move(id).error());
    // Comes before the start so that a running stream is already counted; the failure branch below
    // has to balance it.
    net_event_service_started();
    auto started = ws_client_start(std::move(stream.value()),
                                   {std::nullopt, id.value(), peer, sender.value(), closed, std::move(writer),
                                    std::move(queue), s.message_limit, s.idle_ttl_ms, true});
    if (!started) {
        ws_connection_remove(id.value());
        net_event_service_ended();
        return fail(std::move(started).error());
    }
    return net_handle_value(ValueKind::WsSocket, StringObject::make(peer), id.value());
}

}  // namespace qv
