#include "net/tcp/tcp_state_table.h"

#include "net/runtime/net_messages.h"
#include "net/runtime/table_id.h"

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
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        ready_.wait(lock, settled);
    } else {
        ready_.wait_until(lock, deadline, settled);
    }
    dropped = !result_ && dropped_;
    return std::move(result_);
}

GuardedState<TcpStateTable>& tcp_state_table() {
    // Never freed: tasks use it while the process ends.
    static auto* table = new GuardedState<TcpStateTable>();
    return *table;
}

Result<std::uint64_t> tcp_server_register(ClosedFlag closed) {
    auto table = tcp_state_table().lock();
    if (!table) return fail(std::string(kTcpStatePoisoned));
    const std::uint64_t id = table_take_id((*table)->next_server_id);
    (*table)->servers[id] = std::move(closed);
    return id;
}

void tcp_server_remove(std::uint64_t id) {
    if (auto table = tcp_state_table().lock()) (*table)->servers.erase(id);
}

Result<std::uint64_t> tcp_connection_insert(TcpConnectionEntry entry, std::uint64_t limit) {
    auto table = tcp_state_table().lock();
    if (!table) return fail(std::string(kTcpStatePoisoned));
    if ((*table)->connections.size() >= limit)
        return fail("TCP connection limit of " + std::to_string(limit) + " has been reached");
    const std::uint64_t id = table_take_id((*table)->next_connection_id);
    (*table)->connections.emplace(id, std::move(entry));
    return id;
}

Result<TcpConnectionEntry> tcp_connection_lookup(std::uint64_t id, std::string_view operation) {
    auto table = tcp_state_table().lock();
    if (!table) return fail(std::string(kTcpStatePoisoned));
    auto found = (*table)->connections.find(id);
    if (found == (*table)->connections.end()) return fail(net_closed_error_text(operation, "connection"));
    return found->second;
}

void tcp_connection_remove(std::uint64_t id) {
    std::optional<TcpConnectionEntry> removed;
    if (auto table = tcp_state_table().lock()) {
        auto found = (*table)->connections.find(id);
        if (found == (*table)->connections.end()) return;
        removed = std::move(found->second);
        (*table)->connections.erase(found);
    }
    // Released outside the lock: the last sender wakes the write task.
}

Result<std::optional<TcpConnectionEntry>> tcp_connection_take(std::uint64_t id) {
    auto table = tcp_state_table().lock();
    if (!table) return fail(std::string(kTcpStatePoisoned));
    auto found = (*table)->connections.find(id);
    if (found == (*table)->connections.end()) return std::optional<TcpConnectionEntry>();
    std::optional<TcpConnectionEntry> taken(std::move(found->second));
    (*table)->connections.erase(found);
    return taken;
}

}  // namespace qv
