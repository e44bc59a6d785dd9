/*
 * Carries network events to the script thread and turns each one into a call of the script
 * callback it belongs to. Producers push onto one process-wide bounded channel, which counts
 * queued events and bytes; the receiver takes an event and passes it to the dispatcher. The
 * dispatcher checks the event's numbers, finds callbacks through the tables in `vm.events`, and
 * runs them with the VM's exit value and native scope saved and restored. Accepted events record
 * which server a connection belongs to, and later data, close and error events rely on that
 * record. Three installable hooks answer questions about running services.
 */
#include "runtime/net_events.h"

#include <cstdio>
#include <mutex>

#include "lang/value_text.h"
#include "runtime/net_handle.h"
#include "runtime/socket_address_text.h"
#include "vm/bytes_limit.h"
#include "vm/script_callback.h"

namespace qv {
namespace {

// Goes from null to its final pointer once and is never cleared, so readers load it without the
// mutex. `channel_creation` only keeps two creators from each making a channel.
std::atomic<NetEventChannel*> the_channel{nullptr};
std::mutex channel_creation;

// Null until installed, which the functions below read as no services. Atomic because the
// installing thread need not be the one that asks.
std::atomic<bool (*)()> services_hook{nullptr};
std::atomic<bool (*)()> any_service_hook{nullptr};
std::atomic<Result<void> (*)()> runner_wait_hook{nullptr};

// Callbacks are Functions and Closures: no chunk resolves them.
const Chunk& callback_chunk() {
    // One chunk per thread, made at that thread's first callback, so the returned reference stays
    // valid until the thread ends.
    thread_local const Ref<Chunk> chunk = chunk_new();
    return *chunk;
}

// The payload as the callback receives it: Bytes under the byte-length
// limit when the entry asks for binary data, else text.
Result<Value> payload_value(std::vector<std::uint8_t> payload, bool binary) {
    if (!binary) {
        std::string text;
        text.reserve(payload.size());
        append_utf8_lossy(text, {reinterpret_cast<const char*>(payload.data()), payload.size()});
        return Value::string(text);
    }
    // The limit is checked before the bytes object is made. Text takes the branch above, so this
    // check never applies to it.
    if (auto limit = bytes_check_limit(payload.size(), "bytes"); !limit) return fail(limit.error());
    return Value::bytes(make_ref<BytesObject>(std::move(payload)));
}

// {"ip", "port", "addr"} of a UDP sender; an address that is no IP socket
// address keeps its whole text as "ip" and a Null port.
Value udp_sender_object(const std::string& address) {
    std::optional<SocketAddress> parsed = socket_address_parse(address);
    ObjectMap map;
    map.set(std::string_view("ip"), Value::string(parsed ? parsed->ip_text() : address));
    map.set(std::string_view("port"), parsed ? Value::integer(parsed->port()) : Value::null());
    map.set(std::string_view("addr"), Value::string(address));
    return Value::object(make_ref<MapObject>(std::move(map)));
}

Value connection_value(ValueKind kind, const NetEvent& event) {
    return net_handle_value(kind, StringObject::make(event.text), *event.connection);
}

// Null for an absent key as well as for an unknown one, so callers can pass an event's optional
// numbers straight in. The pointer leads into the table itself and is good only while that entry
// stays there.
template <class T>
const T* entry_of(const IdTable<T>& table, std::optional<std::uint64_t> key) {
    if (!key) return nullptr;
    auto found = table.find(*key);
    return found == table.end() ? nullptr : &found->second;
}

// A missing callback counts as success. The callback's return value is dropped; only its error
// travels back.
VoidResult call_back(Vm& vm, const std::optional<Value>& callback, std::vector<Value> args) {
    if (!callback) return {};
    auto result = ScriptCallback(vm, callback_chunk(), *callback, 0).call_once(std::move(args));
    if (!result) return fail(std::move(result).error());
    return {};
}

RuntimeError plain_error(std::string message) {
    RuntimeError error;
    error.message = std::move(message);
    return error;
}

// Calls `on_message` of `callbacks` with the payload after `first` (when
// present) or before `second` (UDP: data, then the sender).
template <class Callbacks>
VoidResult deliver_message(Vm& vm, const Callbacks* callbacks, std::optional<Value> first, NetEvent& event,
                           std::optional<Value> second = std::nullopt) {
    // Tested before the payload is converted, so an event nobody listens for costs no conversion
    // and cannot fail on the byte limit.
    if (!callbacks || !callbacks->on_message) return {};
    auto data = payload_value(std::move(event.payload), callbacks->binary);
    if (!data) return fail(plain_error(data.error()));
    std::vector<Value> args;
    if (first) args.push_back(std::move(*first));
    args.push_back(std::move(data.value()));
    if (second) args.push_back(std::move(*second));
    return call_back(vm, callbacks->on_message, std::move(args));
}

// The numbers each kind must carry; an event without them is dropped.
bool well_formed(const NetEvent& event) {
    // `handle_event` dereferences `event.connection` and `event.server` on the strength of this
    // check. A new kind falls under `default` and needs a connection number unless it gets a case
    // of its own.
    switch (event.kind) {
        case NetEventKind::TcpAccepted:
        case NetEventKind::WsAccepted: return event.server && event.connection;
        case NetEventKind::TcpError:
        case NetEventKind::WsError:
        case NetEventKind::Wake: return true;
        default: return event.connection.has_value();
    }
}

VoidResult handle_event(Vm& vm, NetEvent& event) {
    if (!well_formed(event)) return {};
    VmEvents& events = vm.events;
    switch (event.kind) {
        case NetEventKind::TcpAccepted: {
            // Recorded even when the server has no callbacks, because data and close events carry
            // only the connection number and find their server here.
            events.tcp_connection_servers[*event.connection] = *event.server;
            const ServerCallbacks* server = entry_of(events.tcp_server_callbacks, event.server);
            if (!server) return {};
            return call_back(vm, server->on_connect, {connection_value(ValueKind::TcpClient, event)});
        }
        case NetEventKind::TcpData: {
            const std::uint64_t* server = entry_of(events.tcp_connection_servers, event.connection);
            if (!server) return {};
            return deliver_message(vm, entry_of(events.tcp_server_callbacks, *server),
                                   connection_value(ValueKind::TcpClient, event), event);
        }
        case NetEventKind::TcpClosed: {
            auto found = events.tcp_connection_servers.find(*event.connection);
            if (found == events.tcp_connection_servers.end()) return {};
            // Copied out first, since erasing the entry ends the life of `found->second`. The
            // entry is gone before `on_close` runs, so a later data event for this number is
            // dropped.
            const std::uint64_t server = found->second;
            events.tcp_connection_servers.erase(found);
            const ServerCallbacks* callbacks = entry_of(events.tcp_server_callbacks, server);
            if (!callbacks) return {};
            return call_back(vm, callbacks->on_close, {connection_value(ValueKind::TcpClient, event)});
        }
        case NetEventKind::TcpError: {
            // The recorded server wins over the one in the event: with `event.server` 3 and a
            // connection recorded under 5, server 5's `on_error` is chosen. With neither, the
            // lookup gives null and the message is still handed on, without a callback.
            std::optional<std::uint64_t> server = event.server;
            if (const std::uint64_t* known = entry_of(events.tcp_connection_servers, event.connection)) server = *known;
            const ServerCallbacks* callbacks = entry_of(events.tcp_server_callbacks, server);
            return vm.deliver_error_callback(callback_chunk(), callbacks ? callbacks->on_error : std::nullopt,
                                             std::move(event.message));
        }
        case NetEventKind::UdpData: {
            const UdpSocketCallbacks* socket = entry_of(events.udp_socket_callbacks, event.connection);
            // For UDP the connection number is the socket's, and `text` is the sender's address
            // instead of a handle text.
            return deliver_message(vm, socket, std::nullopt, event, udp_sender_object(event.text));
        }
        case NetEventKind::UdpError: {
            const UdpSocketCallbacks* socket = entry_of(events.udp_socket_callbacks, event.connection);
            return vm.deliver_error_callback(callback_chunk(), socket ? socket->on_error : std::nullopt,
                                             std::move(event.message));
        }
        case NetEventKind::WsAccepted: {
            events.ws_connection_servers[*event.connection] = *event.server;
            const ServerCallbacks* server = entry_of(events.ws_server_callbacks, event.server);
            if (!server) return {};
            return call_back(vm, server->on_connect, {connection_value(ValueKind::WsSocket, event)});
        }
        case NetEventKind::WsData: {
            // The socket's own handler takes the data alone; without one the
            // server's takes the socket and the data.
            if (const WsSocketCallbacks* own = entry_of(events.ws_socket_callbacks, event.connection);
                own && own->on_message)
                return deliver_message(vm, own, std::nullopt, event);
            // The binary or text choice follows whichever entry handles the message, so here it is
            // the server's setting, not the socket's.
            const std::uint64_t* server = entry_of(events.ws_connection_servers, event.connection);
            if (!server) return {};
            return deliver_message(vm, entry_of(events.ws_server_callbacks, *server),
                                   connection_value(ValueKind::WsSocket, event), event);
        }
        case NetEventKind::WsClosed: {
            // Stays empty for a socket no server accepted. The server record is removed before the
            // socket's own callbacks are looked at, so it goes on either path.
            std::optional<std::uint64_t> server;
            if (auto found = events.ws_connection_servers.find(*event.connection);
                found != events.ws_connection_servers.end()) {
                server = found->second;
                events.ws_connection_servers.erase(found);
            }
            // A socket with callbacks of its own closes through them alone,
            // even without an `on_close`.
            if (auto own = events.ws_socket_callbacks.find(*event.connection);
                own != events.ws_socket_callbacks.end()) {
                // Moved out before the erase destroys the entry that holds it.
                std::optional<Value> on_close = std::move(own->second.on_close);
                events.ws_socket_callbacks.erase(own);
                return call_back(vm, on_close, {});
            }
            const ServerCallbacks* callbacks = entry_of(events.ws_server_callbacks, server);
            if (!callbacks) return {};
            return call_back(vm, callbacks->on_close, {connection_value(ValueKind::WsSocket, event)});
        }
        case NetEventKind::WsError: {
            // Unlike a close, an error falls back to the server when the socket has callbacks but
            // no `on_error` among them.
            std::optional<Value> callback;
            if (const WsSocketCallbacks* own = entry_of(events.ws_socket_callbacks, event.connection);
                own && own->on_error) {
                callback = own->on_error;
            } else {
                std::optional<std::uint64_t> server = event.server;
                if (const std::uint64_t* known = entry_of(events.ws_connection_servers, event.connection))
                    server = *known;
                if (const ServerCallbacks* callbacks = entry_of(events.ws_server_callbacks, server))
                    callback = callbacks->on_error;
            }
            return vm.deliver_error_callback(callback_chunk(), std::move(callback), std::move(event.message));
        }
        case NetEventKind::Wake: return {};
    }
    return {};
}

// What an undelivered event holds, as the queue's byte limit counts it.
std::uint64_t event_bytes(const NetEvent& event) noexcept {
    // Uses sizes, not capacities, so an event counts the same when pushed and when taken, even
    // after moves. A payload of 100 bytes with a text of 20 and no message counts
    // `sizeof(NetEvent)` + 120.
    return sizeof(NetEvent) + event.payload.size() + event.text.size() + event.message.size();
}

}  // namespace

NetEventChannel& net_event_channel_create(std::size_t capacity, std::uint64_t byte_limit) {
    std::lock_guard lock(channel_creation);
    if (NetEventChannel* existing = the_channel.load()) return *existing;
    // Lives until the process ends, like the network runtime that feeds it.
    auto* made = new NetEventChannel(capacity, byte_limit);
    // Published only after construction, so a reader without the lock sees either null or a
    // complete channel.
    the_channel.store(made);
    return *made;
}

NetEventChannel* net_event_channel() { return the_channel.load(); }

bool net_event_channel_push(NetEventChannel& net, NetEvent event) {
    // Counted before the send so that the receiver never counts below zero.
    const std::uint64_t bytes = event_bytes(event);
    // `held` is the total before this event, including what other threads are pushing at that
    // moment. With a limit of 1000 and 700 held, an event of 400 makes 1100 and is refused; with 0
    // held, one of 5000 passes the byte test.
    const std::uint64_t held = net.bytes_held.fetch_add(bytes);
    net.queued.fetch_add(1);
    if ((held == 0 || held + bytes <= net.bytes_limit) && net.channel.try_send(std::move(event)) == SendStatus::Sent) {
        net.sent.fetch_add(1);
        return true;
    }
    // Both reservations are undone on either refusal, by bytes or by a channel that did not accept
    // the event.
    net.bytes_held.fetch_sub(bytes);
    net.queued.fetch_sub(1);
    net.rejected.fetch_add(1);
    return false;
}

std::optional<NetEvent> net_event_channel_take(NetEventChannel& net,
                                               std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::optional<NetEvent> event = deadline ? net.channel.recv_until(*deadline) : net.channel.try_recv();
    if (!event) return event;
    // Lowered only after the event is off the channel, so the counters may briefly run high but
    // never low.
    net.queued.fetch_sub(1);
    net.bytes_held.fetch_sub(event_bytes(*event));
    return event;
}

// Without a channel the event is simply dropped, and no rejection is counted because the counters
// belong to the channel.
bool net_event_push(NetEvent event) {
    NetEventChannel* net = the_channel.load();
    return net && net_event_channel_push(*net, std::move(event));
}

void set_net_service_hooks(const NetServiceHooks& hooks) {
    services_hook.store(hooks.event_services_active);
    any_service_hook.store(hooks.has_active_services);
    runner_wait_hook.store(hooks.runner_wait);
}

bool net_event_services_active() {
    // Loaded once, so the pointer tested is the pointer called even if the hooks are replaced
    // meanwhile.
    auto hook = services_hook.load();
    return hook && hook();
}

bool net_has_active_services() {
    auto hook = any_service_hook.load();
    return hook && hook();
}

Result<void> net_runner_wait() {
    auto hook = runner_wait_hook.load();
    // Without a hook there is nothing to wait for, so this succeeds at once.
    if (!hook) return {};
    return hook();
}

void net_event_dispatch(Vm& vm, NetEvent event) {
    if (event.kind == NetEventKind::Wake) return;
    // Set aside so that the callback starts without it, and put back afterwards, replacing
    // whatever the callback left. The result is examined only after both restores, so a failing
    // callback leaves the same state as a successful one.
    std::optional<Value> saved_exit = vm.take_exit_value();
    std::optional<IncludeOnceSet> scope = vm.enter_native_scope();
    VoidResult handled = handle_event(vm, event);
    vm.leave_native_scope(std::move(scope));
    vm.set_exit_value(std::move(saved_exit));
    if (!handled) {
        // A callback's error ends here: it is flagged and printed, not returned, so the caller can
        // go on to the next event.
        vm.events.callback_failed = true;
        std::string report = format_vm_error(handled.error()) + "\n";
        std::fwrite(report.data(), 1, report.size(), stderr);
        std::fflush(stderr);
    }
    // Reached after failures too, so output is flushed once per dispatched event.
    vm.flush_output();
}

}  // namespace qv
