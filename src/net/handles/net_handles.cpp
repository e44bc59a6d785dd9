/*
 * Registers the `net` global, the network handle kinds and the Net module value. The handle kinds
 * share one property reader and differ in their method tables, while the Net value has no table
 * and sends its method names to a fallback.
 */
#include "net/handles/net_handles.h"

#include <array>

#include "vm/registry.h"

namespace qv {
namespace {

constexpr std::array<MethodEntry, 1> kCloseOnly = {{{"close", method_not_built}}};
constexpr std::array<MethodEntry, 5> kTcpClientMethods = {{
    {"write", method_not_built},
    {"send", method_not_built},
    {"read", method_not_built},
    {"read_bytes", method_not_built},
    {"close", method_not_built},
}};
constexpr std::array<MethodEntry, 2> kUdpMethods = {{{"send", method_not_built}, {"close", method_not_built}}};
constexpr std::array<MethodEntry, 6> kWsSocketMethods = {{
    {"send", method_not_built},
    {"write", method_not_built},
    {"close", method_not_built},
    {"on_message", method_not_built},
    {"on_close", method_not_built},
    {"on_error", method_not_built},
}};

// The default covers both WebSocket kinds, server and socket, so a newly registered handle kind
// would also report "ws" until it gets its own case.
const char* network_type(ValueKind kind) {
    switch (kind) {
        case ValueKind::WebServer: return "web";
        case ValueKind::TcpServer:
        case ValueKind::TcpClient: return "tcp";
        case ValueKind::UdpSocket: return "udp";
        default: return "ws";
    }
}

// Answers the two properties from the receiver itself; nullopt means the name is not a property
// here, which is distinct from a property holding an empty string.
std::optional<Result<Value>> read_handle_member(const Vm&, const Value& receiver, std::string_view name, bool) {
    if (name == "addr") return Value::string(net_handle_of(receiver).address);
    if (name == "type") return Value::string(network_type(receiver.kind()));
    return std::nullopt;
}

// Gives a kind the shared reader and its own methods, so a new handle kind needs just one call
// from register_net.
void add_handle_kind(Registry& r, ValueKind kind, std::span<const MethodEntry> methods) {
    r.add_kind(kind, "net").read_member = read_handle_member;
    r.add_methods(kind, methods);
}

}  // namespace

CallResult builtin_net(Vm&, const Chunk&, std::vector<Value>&, std::uint64_t) { return Value::module(ValueKind::Net); }

void register_net(Registry& r) {
    // The capability is named here for the global and again below for the Net kind; the handle
    // kinds are given none in this function.
    r.add_global("net", builtin_net, Capability::Net);
    add_handle_kind(r, ValueKind::WebServer, kCloseOnly);
    add_handle_kind(r, ValueKind::TcpServer, kCloseOnly);
    add_handle_kind(r, ValueKind::WsServer, kCloseOnly);
    add_handle_kind(r, ValueKind::TcpClient, kTcpClientMethods);
    add_handle_kind(r, ValueKind::UdpSocket, kUdpMethods);
    add_handle_kind(r, ValueKind::WsSocket, kWsSocketMethods);
    KindEntry& net = r.add_kind(ValueKind::Net, "net");
    // With this flag and the fallback, names need not be listed for the Net value.
    net.every_name_is_method = true;
    net.fallback = method_not_built;
    net.capability = Capability::Net;
}

}  // namespace qv
