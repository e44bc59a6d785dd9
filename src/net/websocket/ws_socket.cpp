/*
 * Carries script method calls on WebSocket values to the connection or server behind the value's
 * id. Callbacks are kept in the VM's event state. A send goes through conversion, the size check
 * and the table lookup to the write queue, which the connection's write task empties. A close
 * takes the entry out of the table, so later sends fail as closed.
 */
#include "net/websocket/ws_socket.h"

#include "lang/value_ops.h"
#include "lang/value_text.h"
#include "libs/bytes/bytes_support.h"
#include "net/runtime/net_event_queue.h"
#include "net/runtime/net_listener.h"
#include "net/runtime/net_messages.h"
#include "net/runtime/net_settings.h"
#include "net/websocket/ws_state_table.h"
#include "runtime/event_loop.h"
#include "runtime/net_handle.h"
#include "vm/calls_methods.h"

namespace qv {
namespace {

std::string socket_closed() { return net_closed_error_text("ws.send", "socket"); }

// The message a value makes: Bytes and Arrays binary, anything else its
// display text.
Result<WsOutbound> outbound_of(const std::vector<Value>& args) {
    // A send without arguments is valid and queues an empty text message.
    if (args.empty()) return WsOutbound(WsText{});
    const Value& data = args[0];
    if (data.is(ValueKind::Bytes) || data.is_array()) {
        auto bytes = value_to_bytes_checked(data, "ws.send");
        if (!bytes) return fail(std::move(bytes).error());
        return WsOutbound(WsBinary{std::move(bytes.value())});
    }
    return WsOutbound(WsText{value_to_string(data)});
}

std::size_t outbound_size(const WsOutbound& message) {
    if (auto* text = std::get_if<WsText>(&message)) return text->text.size();
    // A WsClose would throw here; outbound_of makes only text and binary items.
    return std::get<WsBinary>(message).bytes.size();
}

CallResult attach_callback(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                           const std::vector<Value>& args, std::uint64_t pc) {
    std::optional<Value> callback = args.empty() ? std::nullopt : callback_function_value(args[0], chunk);
    if (!callback) return fail(vm.runtime_error("ws." + std::string(name) + "() requires a function argument", pc));
    // The three callbacks of a connection share one entry, so attaching one leaves the others in
    // place.
    WsSocketCallbacks& own = vm.events.ws_socket_callbacks[net_handle_of(receiver).id];
    if (name == "on_message") {
        own.on_message = std::move(callback);
        // Set anew with each on_message: leaving out the second argument turns binary delivery off
        // again.
        own.binary = args.size() > 1 && value_truthy(args[1]);
    } else if (name == "on_close") {
        own.on_close = std::move(callback);
    } else {
        own.on_error = std::move(callback);
    }
    return receiver;
}

}  // namespace

// The message is converted and measured before the lookup, so one that is too large reports its
// size even on a closed socket. The size counts payload bytes, and one equal to the limit passes.
Result<Value> ws_socket_send(std::uint64_t id, const std::vector<Value>& args) {
    auto message = outbound_of(args);
    if (!message) return fail(std::move(message).error());
    auto limit = net_message_limit();
    if (!limit) return fail(std::move(limit).error());
    const std::size_t size = outbound_size(message.value());
    if (size > limit.value()) return fail(net_message_too_large_text("ws.send", size, limit.value()));
    auto entry = ws_connection_lookup(id);
    if (!entry) return fail(std::move(entry).error());
    // The flag can be set while the entry is still in the table: a failed write sets it, and the
    // read task removes the entry when it ends.
    if (!entry.value() || entry.value()->closed->load()) return fail(socket_closed());
    // Queued means accepted for the write task, not yet sent. Closed covers a connection that
    // ended after the check above.
    switch (write_queue_try_send(entry.value()->writer, message.value())) {
        case WriteQueueOutcome::Queued: return Value::boolean(true);
        case WriteQueueOutcome::Full: return fail(net_write_queue_full_text("ws.send"));
        case WriteQueueOutcome::Closed: break;
    }
    return fail(socket_closed());
}

Result<Value> ws_socket_close(std::uint64_t id) {
    // A second close finds no entry here, skips the block and still returns true.
    auto taken = ws_connection_take(id);
    if (!taken) return fail(std::move(taken).error());
    if (std::optional<WsConnectionEntry>& entry = taken.value()) {
        // Set before the close is queued: the tasks check this flag before they post, so the
        // script gets no error or closed event for its own close.
        entry->closed->store(true);
        WsOutbound close = WsClose{};
        (void)write_queue_try_send(entry->writer, close);
    }
    taken.value().reset();
    net_post_wake();
    return Value::boolean(true);
}

Result<Value> ws_server_close(std::uint64_t id) {
    // Works on the servers' table alone; connections already accepted have their own flags and
    // stay open.
    return net_server_closed(locked_mark_closed(ws_state_table(), &WsStateTable::servers, id, kWsStatePoisoned));
}

CallResult ws_socket_call(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                          std::vector<Value>& args, std::uint64_t pc) {
    const std::uint64_t id = net_handle_of(receiver).id;
    if (name == "on_message" || name == "on_close" || name == "on_error")
        return attach_callback(vm, chunk, receiver, name, args, pc);
    if (name == "send" || name == "write") return method_text_result(vm, ws_socket_send(id, args), pc);
    if (name == "close") {
        // A connection the script closed sends it no event any more.
        vm.events.ws_connection_servers.erase(id);
        vm.events.ws_socket_callbacks.erase(id);
        return method_text_result(vm, ws_socket_close(id), pc);
    }
    return fail(vm.runtime_error("ws socket has no method `" + std::string(name) + "`", pc));
}

CallResult ws_server_call(Vm& vm, const Chunk&, const Value& receiver, std::string_view name, std::vector<Value>&,
                          std::uint64_t pc) {
    if (name != "close") return fail(vm.runtime_error("ws server has no method `" + std::string(name) + "`", pc));
    return method_text_result(vm, ws_server_close(net_handle_of(receiver).id), pc);
}

}  // namespace qv
