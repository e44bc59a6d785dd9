/*
 * Routes the script's calls on `net` to the TCP, UDP, WebSocket and web services. A call to
 * `listen` first reads the callbacks, then starts the service, and last files the callbacks under
 * the id of the new handle, an id that does not exist before the start. The other methods need no
 * callbacks and go through net_module_methods. Below net_module_call failures are plain texts;
 * that function turns them into runtime errors carrying the call's position.
 */
#include "net/module/net_module.h"

#include <optional>
#include <variant>

#include "lang/value_text.h"
#include "net/module/net_config.h"
#include "net/module/net_lookup.h"
#include "net/runtime/net_settings.h"
#include "net/tcp/tcp_client.h"
#include "net/tcp/tcp_server.h"
#include "net/udp/udp_socket.h"
#include "net/web/web_listen.h"
#include "net/websocket/ws_client.h"
#include "net/websocket/ws_server.h"
#include "runtime/net_handle.h"

namespace qv {
namespace {

// The callbacks `listen` reads for its protocol before the service starts.
using ListenCallbacks = std::variant<std::monostate, ServerCallbacks, UdpSocketCallbacks>;

// Reports no errors: a missing configuration or type gives the empty alternative, and net_listen
// then fails with the proper message. A type without callbacks here, such as "web", also gives the
// empty alternative, for which register_callbacks stores nothing.
ListenCallbacks read_callbacks(const std::vector<Value>& args, const Chunk& chunk) {
    if (args.empty()) return {};
    const Value& config = args[0];
    auto type = config_get(config, "type");
    if (!type) return {};
    const std::string protocol = value_to_string(*type);
    // Both protocols use the same callback record; the kind of the handle later decides which
    // table receives it.
    if (protocol == "tcp" || protocol == "ws") {
        ServerCallbacks c;
        c.binary = config_binary(config);
        c.on_connect = config_callback(config, "on_connect", chunk);
        c.on_message = config_callback(config, "on_message", chunk);
        c.on_close = config_callback(config, "on_close", chunk);
        c.on_error = config_callback(config, "on_error", chunk);
        return c;
    }
    if (protocol == "udp") {
        UdpSocketCallbacks c;
        c.binary = config_binary(config);
        c.on_message = config_callback(config, "on_message", chunk);
        c.on_error = config_callback(config, "on_error", chunk);
        return c;
    }
    return {};
}

// Events the new service posted meanwhile wait in the queue: the script
// thread registers before it returns to its event loop.
void register_callbacks(Vm& vm, const Value& handle, ListenCallbacks callbacks) {
    // The id is the key that ties events to their callbacks, so it must come from the handle just
    // made.
    const std::uint64_t id = net_handle_of(handle).id;
    VmEvents& events = vm.events;
    if (auto* server = std::get_if<ServerCallbacks>(&callbacks)) {
        // A handle has one kind, so at most one of these two moves takes place.
        if (handle.kind() == ValueKind::TcpServer) events.tcp_server_callbacks[id] = std::move(*server);
        if (handle.kind() == ValueKind::WsServer) events.ws_server_callbacks[id] = std::move(*server);
    } else if (auto* socket = std::get_if<UdpSocketCallbacks>(&callbacks)) {
        if (handle.kind() == ValueKind::UdpSocket) events.udp_socket_callbacks[id] = std::move(*socket);
    }
}

// Expects a type net_listen has already accepted: whatever is neither "udp" nor "ws" is opened as
// TCP.
Result<Value> listen_bound(const Value& config, std::string_view type) {
    auto bind = config_require_text(config, "bind", "net.listen() missing `bind` field");
    if (!bind) return fail(std::move(bind).error());
    if (type == "udp") return udp_listen(bind.value());
    // An absent or empty route becomes "/ws".
    if (type == "ws") return ws_listen(bind.value(), config_get_text_or(config, "route", "/ws"));
    return tcp_listen(bind.value());
}

// `host`, a colon and `port`.
Result<std::string> connect_destination(const Value& config) {
    // The host is read first, so a configuration lacking both fields is told about `host`. With
    // host "localhost" and port 8080 the result is "localhost:8080".
    auto host = config_require_text(config, "host", "net.connect() missing `host` field");
    if (!host) return fail(std::move(host).error());
    auto port = config_port(config);
    if (!port) return fail(std::move(port).error());
    return host.value() + ":" + std::to_string(port.value());
}

Result<Value> connect_udp(const Value& config) {
    auto destination = connect_destination(config);
    if (!destination) return fail(std::move(destination).error());
    return udp_connect(destination.value());
}

// Unlike TCP and UDP, this takes a whole `url`; `host` and `port` are not read.
Result<Value> connect_ws(const Value& config) {
    auto url = config_require_text(config, "url", "net.connect() missing `url` field");
    if (!url) return fail(std::move(url).error());
    return ws_connect(url.value());
}

Result<Value> connect_tcp(const Value& config) {
    auto destination = connect_destination(config);
    if (!destination) return fail(std::move(destination).error());
    const std::int64_t timeout = config_get_int(config, "timeout");
    const Result<NetSettings>& settings = net_settings();
    if (!settings) return fail(settings.error());
    std::optional<std::chrono::milliseconds> limit;
    // An absent, zero or negative timeout leaves the limit empty; 1500 becomes a limit of 1500
    // milliseconds. What an empty limit means is left to tcp_connect.
    if (timeout > 0) limit = std::chrono::milliseconds(timeout);
    return tcp_connect(destination.value(), limit);
}

}  // namespace

// The type must match exactly, so "TCP" is refused as unsupported. The two directories matter to
// the "web" type alone.
Result<Value> net_listen(const std::vector<Value>& args, const std::string& script_dir, const std::string& root) {
    if (args.empty()) return fail(std::string("net.listen() requires a configuration object"));
    const Value& config = args[0];
    auto type = config_require_text(config, "type", "net.listen() missing `type` field");
    if (!type) return fail(std::move(type).error());
    if (type.value() == "tcp" || type.value() == "udp" || type.value() == "ws") return listen_bound(config, type.value());
    // The web service receives the whole configuration and reads its own fields, so `bind` is not
    // required here.
    if (type.value() == "web") return web_listen(config, script_dir, root);
    return fail("net.listen() does not support protocol type `" + type.value() + "`");
}

// The supported types are "tcp", "udp" and "ws"; "web" can be listened on but not connected to.
Result<Value> net_connect(const std::vector<Value>& args) {
    if (args.empty()) return fail(std::string("net.connect() requires a configuration object"));
    const Value& config = args[0];
    auto type = config_require_text(config, "type", "net.connect() missing `type` field");
    if (!type) return fail(std::move(type).error());
    if (type.value() == "tcp") return connect_tcp(config);
    if (type.value() == "udp") return connect_udp(config);
    if (type.value() == "ws") return connect_ws(config);
    return fail("net.connect() does not support protocol type `" + type.value() + "`");
}

// Takes neither a Vm nor a chunk, which is why `listen`, whose callbacks need both, is handled by
// net_module_call. Arguments given to `interfaces` and `local_ip` are ignored.
Result<Value> net_module_methods(std::string_view name, const std::vector<Value>& args) {
    if (name == "connect") return net_connect(args);
    if (name == "resolve") return net_resolve(args);
    if (name == "interfaces") return net_interfaces();
    if (name == "local_ip") return net_local_ip();
    return fail("net has no method `" + std::string(name) + "`");
}

CallResult net_module_call(Vm& vm, const Chunk& chunk, std::string_view name, std::vector<Value>& args,
                           std::uint64_t pc) {
    if (name != "listen") {
        auto result = net_module_methods(name, args);
        if (!result) return fail(vm.runtime_error(std::move(result).error(), pc));
        return std::move(result).value();
    }
    // Read before the service starts, so after a successful start only the registration is left to
    // do. If the start fails, the callbacks are dropped with this variable and no table is
    // touched.
    ListenCallbacks callbacks = read_callbacks(args, chunk);
    auto handle = net_listen(args, vm.current_script_dir(), vm.root_path);
    if (!handle) return fail(vm.runtime_error(std::move(handle).error(), pc));
    // Must run before control returns to the event loop, or queued events of the new service would
    // find no callbacks.
    register_callbacks(vm, handle.value(), std::move(callbacks));
    return std::move(handle).value();
}

}  // namespace qv
