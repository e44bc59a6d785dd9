// What a Vm keeps for the callbacks that its event loop delivers on its own
// thread: the channels worker threads post numbers on, the callbacks of
// network services and connections, its timers and its task completion
// callbacks. The runtime layer fills and reads these tables.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "lang/value.h"

namespace qv {

class IdChannel;    // runtime/channel.h
struct TaskHandle;  // runtime/task_handle.h

// A TCP or WebSocket server's callbacks; `binary` delivers payloads as Bytes.
struct ServerCallbacks {
    std::optional<Value> on_connect, on_message, on_close, on_error;
    bool binary = false;
};

struct UdpSocketCallbacks {
    std::optional<Value> on_message, on_error;
    bool binary = false;
};

// Callbacks registered on one WebSocket connection itself.
struct WsSocketCallbacks {
    std::optional<Value> on_message, on_close, on_error;
    bool binary = false;
};

// One timer of this Vm.
struct ScriptTimer {
    Value callback;  // a Function or Closure
    // When it fires next; none while its callback runs.
    std::optional<std::chrono::steady_clock::time_point> next_due;
    std::shared_ptr<TimerShared> shared;
    std::uint64_t number = 0;
    std::uint64_t period_ms = 0;
    bool repeat = false;
    bool running = false;
};

// A registered `on_done` callback and the task it waits for.
struct TaskDoneCallback {
    Value callback;
    std::shared_ptr<TaskHandle> handle;
    std::shared_ptr<std::atomic<bool>> alive;  // cleared to withdraw the subscription
};

template <class T>
using IdTable = std::unordered_map<std::uint64_t, T>;

struct VmEvents {
    std::shared_ptr<IdChannel> timer_events;      // made with the Vm's first timer
    std::shared_ptr<IdChannel> task_completions;  // made with its first `on_done`
    IdTable<ServerCallbacks> tcp_server_callbacks;
    IdTable<std::uint64_t> tcp_connection_servers;  // accepted connection -> server
    IdTable<UdpSocketCallbacks> udp_socket_callbacks;
    IdTable<ServerCallbacks> ws_server_callbacks;
    IdTable<WsSocketCallbacks> ws_socket_callbacks;
    IdTable<std::uint64_t> ws_connection_servers;  // accepted socket -> server
    IdTable<ScriptTimer> timer_table;
    IdTable<TaskDoneCallback> task_done_callbacks;
    // A callback failed: the run ends with status 1 (the loop goes on).
    bool callback_failed = false;
};

}  // namespace qv
