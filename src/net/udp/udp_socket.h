// UDP sockets as scripts use them through `UdpSocket` values: the listening
// socket `net.listen` binds with its receive task, the connected socket of
// `net.connect`, and their `send` and `close` methods.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "lang/value.h"

namespace qv {

// `net.listen` with type "udp": binds `bind`, registers the socket, counts
// it as an event service and starts its receive task; the UdpSocket value.
Result<Value> udp_listen(const std::string& bind);

// `net.connect` with type "udp": a socket bound to a port the system
// chooses and connected to `destination` (host, colon, port), for sending
// only; the UdpSocket value.
Result<Value> udp_connect(const std::string& destination);

// The methods of a UdpSocket value (send, close).
Result<Value> udp_socket_method(std::uint64_t id, std::string_view name, const std::vector<Value>& args);

// One datagram to `address`, or to the socket's destination without one:
// the number of bytes sent.
Result<std::uint64_t> udp_socket_send(std::uint64_t id, std::span<const std::uint8_t> data,
                                      const std::string& address);
// Takes the socket out of the table; its receive task ends within 200 ms.
// True also for an id that is not registered.
Result<Value> udp_socket_close(std::uint64_t id);

}  // namespace qv
