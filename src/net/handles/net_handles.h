// The values of network services and connections: the address text the
// handle was made with and the id under which the network runtime keeps the
// service or connection.
#pragma once

#include <cstdint>

#include "lang/value.h"
#include "vm/vm.h"

namespace qv {

class Registry;

struct NetHandleObject final : ServicePayload {
    NetHandleObject() = default;
    NetHandleObject(Text addr, std::uint64_t id_) : address(std::move(addr)), id(id_) {}
    Text address;
    std::uint64_t id = 0;

    Ref<ServicePayload> clone() const override { return make_ref<NetHandleObject>(address, id); }
    bool equals(const ServicePayload& other) const override;
};

// A WebServer, TcpServer, TcpClient, UdpSocket, WsServer or WsSocket value.
Value net_handle_value(ValueKind kind, Text address, std::uint64_t id);
const NetHandleObject& net_handle_of(const Value& v);

// net(): the Net module value.
CallResult builtin_net(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);

// The `net` global and the handles' properties ("addr", "type"); the
// methods of the handles and of the Net value are not built yet.
void register_net(Registry& r);

}  // namespace qv
