// TCP servers: the listener `net.listen` binds, the accept loop that
// registers each connection, and each connection's read and write tasks,
// which turn what happens on the socket into events for the script's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "lang/result.h"
#include "lang/value.h"
#include "net/runtime/net_event_queue.h"
#include "net/tcp/tcp_state_table.h"

namespace qv {

// `net.listen` with type "tcp": binds `bind`, registers the server, counts
// it as an event service and starts its accept loop; the TcpServer value.
Result<Value> tcp_listen(const std::string& bind);

// Marks the server closed: its accept loop ends within 200 ms. True also
// for an id that is not registered.
Result<Value> tcp_server_close(std::uint64_t id);

// What a writing thread needs to write on an accepted connection's socket
// itself. While none of the connection's queued writes is unanswered, a
// write goes straight to the socket without waiting; what the socket does
// not take at once goes through the write queue, so the order holds.
struct TcpAcceptedWriter {
    TcpAcceptedWriter(int socket, ClosedFlag flag, NetEventSender events, std::uint64_t server_id)
        : fd(socket), closed(std::move(flag)), sender(events), server(server_id) {}
    std::mutex mutex;
    int fd;                      // under `mutex`; -1 once the socket is released
    std::size_t unanswered = 0;  // under `mutex`; queued writes the write task has not answered
    const ClosedFlag closed;
    const NetEventSender sender;
    const std::uint64_t server;
};

// A write on the server-accepted connection `id` whose entry is `entry`: all
// of `bytes` (the number), the write's error text, the queue's full or
// closed text, or the time-out text when the write task's answer does not
// come within the I/O time limit.
Result<std::uint64_t> tcp_accepted_write(std::uint64_t id, const TcpConnectionEntry& entry,
                                         std::span<const std::uint8_t> bytes);

}  // namespace qv
