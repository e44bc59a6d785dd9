// Registers the net module: the `net` global and its methods, the network
// handle kinds with their properties and methods, and the network runtime's
// figures for the runtime statistics.
#include <array>

#include "net/module/net_module.h"
#include "net/runtime/net_event_queue.h"
#include "net/runtime/net_runtime_state.h"
#include "net/runtime/net_settings.h"
#include "net/tcp/tcp_client.h"
#include "net/tcp/tcp_server.h"
#include "net/udp/udp_socket.h"
#include "net/websocket/ws_socket.h"
#include "runtime/net_handle.h"
#include "vm/calls_methods.h"
#include "vm/registry.h"
#include "vm/runtime_stats.h"

namespace qv {
namespace {

// Ignores its arguments and returns the same kind of module value every time. Calls on that value
// reach `net_method`, because `register_net` registers the family under the same `ValueKind::Net`.
CallResult builtin_net(Vm&, const Chunk&, std::vector<Value>&, std::uint64_t) { return Value::module(ValueKind::Net); }

CallResult net_method(Vm& vm, const Chunk& chunk, const Value&, std::string_view name, std::vector<Value>& args,
                      std::uint64_t pc) {
    return net_module_call(vm, chunk, name, args, pc);
}

// The id inside the handle is the only link from a script value to its service. The handle owns no
// socket, so a handle kept after a close still yields its old id.
std::uint64_t handle_id(const Value& receiver) { return net_handle_of(receiver).id; }

CallResult tcp_client_call(Vm& vm, const Chunk&, const Value& receiver, std::string_view name,
                           std::vector<Value>& args, std::uint64_t pc) {
    // The server link is dropped before the close itself runs, so it is gone even when
    // `tcp_client_method` then returns an error. The id is read once and serves both steps.
    const std::uint64_t id = handle_id(receiver);
    // A connection the script closed sends it no event any more.
    if (name == "close") vm.events.tcp_connection_servers.erase(id);
    return method_text_result(vm, tcp_client_method(id, name, args), pc);
}

CallResult tcp_server_call(Vm& vm, const Chunk&, const Value& receiver, std::string_view name, std::vector<Value>&,
                           std::uint64_t pc) {
    // The check is needed although the table lists just `close`: this function is also the kind's
    // fallback, so it is called with names that are not in the table. A call of `stop` gives "tcp
    // server has no method `stop`".
    if (name != "close") return fail(vm.runtime_error("tcp server has no method `" + std::string(name) + "`", pc));
    return method_text_result(vm, tcp_server_close(handle_id(receiver)), pc);
}

CallResult web_server_call(Vm& vm, const Chunk&, const Value& receiver, std::string_view name, std::vector<Value>&,
                           std::uint64_t pc) {
    if (name != "close") return fail(vm.runtime_error("web server has no method `" + std::string(name) + "`", pc));
    // An id that is no longer registered counts as success in `net_web_service_close`, so closing
    // the same web server twice returns true both times. An error comes back when the runtime
    // state is poisoned.
    if (auto closed = net_web_service_close(handle_id(receiver)); !closed)
        return fail(vm.runtime_error(std::move(closed).error(), pc));
    return Value::boolean(true);
}

// All five names share one function, which passes the name on to `tcp_client_method`. A name added
// here therefore needs handling there too.
constexpr std::array<MethodEntry, 5> kTcpClientMethods = {{
    {"write", tcp_client_call},
    {"send", tcp_client_call},
    {"read", tcp_client_call},
    {"read_bytes", tcp_client_call},
    {"close", tcp_client_call},
}};
constexpr std::array<MethodEntry, 1> kTcpServerMethods = {{{"close", tcp_server_call}}};
constexpr std::array<MethodEntry, 1> kWebServerMethods = {{{"close", web_server_call}}};
CallResult udp_socket_call(Vm& vm, const Chunk&, const Value& receiver, std::string_view name,
                           std::vector<Value>& args, std::uint64_t pc) {
    return method_text_result(vm, udp_socket_method(handle_id(receiver), name, args), pc);
}

constexpr std::array<MethodEntry, 1> kWsServerMethods = {{{"close", ws_server_call}}};
constexpr std::array<MethodEntry, 2> kUdpMethods = {{{"send", udp_socket_call}, {"close", udp_socket_call}}};
constexpr std::array<MethodEntry, 6> kWsSocketMethods = {{
    {"send", ws_socket_call},
    {"write", ws_socket_call},
    {"close", ws_socket_call},
    {"on_message", ws_socket_call},
    {"on_close", ws_socket_call},
    {"on_error", ws_socket_call},
}};

// Among the kinds `register_net` adds, the default covers WsServer and WsSocket. A new handle kind
// would also report "ws" until it gets a case of its own.
const char* network_type(ValueKind kind) {
    switch (kind) {
        case ValueKind::WebServer: return "web";
        case ValueKind::TcpServer:
        case ValueKind::TcpClient: return "tcp";
        case ValueKind::UdpSocket: return "udp";
        default: return "ws";
    }
}

// An empty optional means the name is no property, which is different from a failed read. The
// address is the text stored in the handle when it was made, so reading it needs no lock and still
// works after a close.
std::optional<Result<Value>> read_handle_member(const Vm&, const Value& receiver, std::string_view name, bool) {
    if (name == "addr") return Value::string(net_handle_of(receiver).address);
    if (name == "type") return Value::string(network_type(receiver.kind()));
    return std::nullopt;
}

// Methods of the table; any other name but the properties is a method too,
// which `fallback` refuses with its "has no method" text.
void add_handle_kind(Registry& r, ValueKind kind, std::span<const MethodEntry> methods, NativeMethod fallback) {
    // The kind's entry must exist before its methods are added. With `every_name_is_method` set,
    // an unknown name is not refused as a missing property but goes to the fallback, which words
    // the error.
    KindEntry& entry = r.add_kind(kind, "net");
    entry.read_member = read_handle_member;
    entry.every_name_is_method = true;
    entry.fallback = fallback;
    r.add_methods(kind, methods);
}

// Each block fills its own part and is skipped when its source is unavailable: a poisoned state,
// no channel or unreadable settings leave those fields at their defaults. The state's lock is held
// for the first block only.
NetStatsFigures net_figures() {
    NetStatsFigures f;
    if (auto state = net_runtime_state().lock()) {
        f.runtime_started = (*state)->runtime != nullptr;
        f.web_services = (*state)->web_services.size();
        f.event_services = (*state)->event_services;
    }
    if (NetEventChannel* channel = net_event_channel()) {
        f.event_queue_capacity = channel->channel.capacity();
        // The counters are loaded one after another while tasks may be posting, so the three
        // figures need not describe the same instant.
        f.event_queue_queued = channel->queued.load();
        f.event_queue_sent = channel->sent.load();
        f.event_queue_rejected = channel->rejected.load();
    }
    if (const Result<NetSettings>& s = net_settings()) {
        const NetSettings& v = s.value();
        // The values are matched to the fields by position, so their order here must follow the
        // declaration of `NetSettingsFigures`.
        f.settings = NetSettingsFigures{v.event_queue_limit, v.connection_limit, v.message_limit, v.write_queue_limit,
                                        v.idle_ttl_ms};
    }
    return f;
}

}  // namespace

// `Capability::Net` is given for the global and the module's family; the handle kinds are added
// without one. The last argument of each `add_handle_kind` is the function that also serves the
// table's names, so known and unknown names end in the same place.
void register_net(Registry& r) {
    r.add_global("net", builtin_net, Capability::Net);
    r.add_family(ValueKind::Net, "net", net_method, Capability::Net);
    add_handle_kind(r, ValueKind::WebServer, kWebServerMethods, web_server_call);
    add_handle_kind(r, ValueKind::TcpServer, kTcpServerMethods, tcp_server_call);
    add_handle_kind(r, ValueKind::TcpClient, kTcpClientMethods, tcp_client_call);
    add_handle_kind(r, ValueKind::WsServer, kWsServerMethods, ws_server_call);
    add_handle_kind(r, ValueKind::UdpSocket, kUdpMethods, udp_socket_call);
    add_handle_kind(r, ValueKind::WsSocket, kWsSocketMethods, ws_socket_call);
    // The function itself is stored, not its result, so the figures are gathered when the
    // statistics ask for them.
    stats_providers().net = net_figures;
}

}  // namespace qv
