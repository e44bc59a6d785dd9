// The methods of `WsSocket` and `WsServer` values: callbacks attached to one
// connection, messages queued for its write task without waiting, and the
// closes of a connection or a server.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "lang/value.h"
#include "vm/vm.h"

namespace qv {

// Every method call on a WsSocket value: on_message, on_close, on_error,
// send, write, close; "ws socket has no method `{}`" for the rest.
CallResult ws_socket_call(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                          std::vector<Value>& args, std::uint64_t pc);
// Every method call on a WsServer value: close; "ws server has no method `{}`".
CallResult ws_server_call(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                          std::vector<Value>& args, std::uint64_t pc);

// Queues one message (the first argument's) on the connection: true, or
// "ws.send: socket is closed", "ws.send: write queue is full", the size text.
Result<Value> ws_socket_send(std::uint64_t id, const std::vector<Value>& args);
// Ends the connection with the closing handshake; its tasks post nothing
// more. True also for an id that is not registered.
Result<Value> ws_socket_close(std::uint64_t id);
// Marks the server closed: its accept loop ends within 200 ms.
Result<Value> ws_server_close(std::uint64_t id);

}  // namespace qv
