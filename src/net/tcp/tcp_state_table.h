// The process-wide table of TCP servers and connections. Script values hold
// only an id into it; the sockets belong to the tasks and to the client
// stream holders the entries name.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "lang/result.h"
#include "net/runtime/closed_flag.h"
#include "net/runtime/guarded_state.h"
#include "net/runtime/id_entries.h"
#include "net/runtime/write_queue.h"

namespace qv {

inline constexpr std::string_view kTcpStatePoisoned = "The TCP state lock is poisoned";

// The answer to one write: the bytes written, or an error text. A request
// dropped without an answer leaves the writer with no reply.
class TcpWriteReply {
public:
    void answer(Result<std::uint64_t> result);
    // Waits until `deadline`: the answer; none when the request was dropped
    // unanswered (`dropped` set) or the deadline passed.
    std::optional<Result<std::uint64_t>> wait_until(std::chrono::steady_clock::time_point deadline, bool& dropped);
    void drop();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<Result<std::uint64_t>> result_;
    bool dropped_ = false;
};

// The replying end a queued write carries; dropping it unanswered tells the
// writer that no answer will come.
class TcpWriteReplySender {
public:
    explicit TcpWriteReplySender(std::shared_ptr<TcpWriteReply> reply) : reply_(std::move(reply)) {}
    TcpWriteReplySender(TcpWriteReplySender&&) noexcept = default;
    TcpWriteReplySender& operator=(TcpWriteReplySender&&) noexcept = default;
    ~TcpWriteReplySender() {
        if (reply_) reply_->drop();
    }
    void answer(Result<std::uint64_t> result) {
        if (reply_) std::exchange(reply_, nullptr)->answer(std::move(result));
    }

private:
    std::shared_ptr<TcpWriteReply> reply_;
};

// One item of an accepted connection's write queue.
struct TcpWriteData {
    std::vector<std::uint8_t> bytes;
    TcpWriteReplySender reply;
};
struct TcpWriteClose {};
using TcpWriteRequest = std::variant<TcpWriteData, TcpWriteClose>;

enum class TcpConnectionKind { Client, Accepted };

// The stream of a client connection with the lock its reads, writes and
// close take in turn (tcp/tcp_client.cpp).
struct TcpStreamHolder;
// The direct path of an accepted connection's writes (tcp/tcp_server.h).
struct TcpAcceptedWriter;

struct TcpConnectionEntry {
    TcpConnectionKind kind = TcpConnectionKind::Client;
    std::shared_ptr<TcpStreamHolder> stream;  // client
    WriteQueueSender<TcpWriteRequest> writer;  // accepted
    std::shared_ptr<TcpAcceptedWriter> direct;  // accepted; none: every write is queued
    std::optional<std::chrono::milliseconds> time_limit;  // client: the connect `timeout`
    ClosedFlag closed;
};

struct TcpStateTable {
    IdEntries<ClosedFlag> servers;
    IdEntries<TcpConnectionEntry> connections;
};

GuardedState<TcpStateTable>& tcp_state_table();

Result<std::uint64_t> tcp_server_register(ClosedFlag closed);
void tcp_server_remove(std::uint64_t id);
// "TCP connection limit of {} has been reached" when `limit` entries exist.
Result<std::uint64_t> tcp_connection_insert(TcpConnectionEntry entry, std::uint64_t limit);
// A copy of the entry; "{operation}: connection is closed" when there is none.
Result<TcpConnectionEntry> tcp_connection_lookup(std::uint64_t id, std::string_view operation);
void tcp_connection_remove(std::uint64_t id);
// Takes the entry out (none when there was none).
Result<std::optional<TcpConnectionEntry>> tcp_connection_take(std::uint64_t id);

}  // namespace qv
