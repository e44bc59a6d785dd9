/*
 * Holds the id tables of servers and connections behind one lock, and hands the outcome of a
 * queued write back to the thread that waits for it. A TcpWriteReply is settled by an answer or a
 * drop, and either wakes wait_until. The table functions each take the lock for a single step, so
 * a lookup works on a copy, and its entry may leave the table meanwhile.
 */
#include "net/tcp/tcp_state_table.h"

#include "net/runtime/net_messages.h"

namespace qv {

void TcpWriteReply::answer(Result<std::uint64_t> result) {
    {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
    }
    ready_.notify_all();
}

void TcpWriteReply::drop() {
    {
        std::lock_guard lock(mutex_);
        dropped_ = true;
    }
    ready_.notify_all();
}

std::optional<Result<std::uint64_t>> TcpWriteReply::wait_until(std::chrono::steady_clock::time_point deadline,
                                                                bool& dropped) {
    std::unique_lock lock(mutex_);
    auto settled = [&] { return result_.has_value() || dropped_; };
    // The greatest time point means no deadline: only an answer or a drop ends the wait.
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        ready_.wait(lock, settled);
    } else {
        ready_.wait_until(lock, deadline, settled);
    }
    // An answer outranks a drop; no result with `dropped` false means the deadline passed. The
    // answer is moved out, so it can be collected once.
    dropped = !result_ && dropped_;
    return std::move(result_);
}

GuardedState<TcpStateTable>& tcp_state_table() {
    // Never freed: tasks use it while the process ends.
    static auto* table = new GuardedState<TcpStateTable>();
    return *table;
}

Result<std::uint64_t> tcp_server_register(ClosedFlag closed) {
    // UINT64_MAX leaves the number of servers in effect unlimited.
    return locked_insert(tcp_state_table(), &TcpStateTable::servers, std::move(closed), UINT64_MAX, kTcpStatePoisoned,
                         "TCP server");
}

void tcp_server_remove(std::uint64_t id) { locked_remove(tcp_state_table(), &TcpStateTable::servers, id); }

Result<std::uint64_t> tcp_connection_insert(TcpConnectionEntry entry, std::uint64_t limit) {
    return locked_insert(tcp_state_table(), &TcpStateTable::connections, std::move(entry), limit, kTcpStatePoisoned,
                         "TCP connection");
}

Result<TcpConnectionEntry> tcp_connection_lookup(std::uint64_t id, std::string_view operation) {
    auto entry = locked_copy(tcp_state_table(), &TcpStateTable::connections, id, kTcpStatePoisoned);
    if (!entry) return fail(std::move(entry).error());
    if (!entry.value()) return fail(net_closed_error_text(operation, "connection"));
    return std::move(*entry.value());
}

void tcp_connection_remove(std::uint64_t id) { locked_remove(tcp_state_table(), &TcpStateTable::connections, id); }

Result<std::optional<TcpConnectionEntry>> tcp_connection_take(std::uint64_t id) {
    return locked_take(tcp_state_table(), &TcpStateTable::connections, id, kTcpStatePoisoned);
}

}  // namespace qv
