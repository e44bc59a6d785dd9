// Connection pools: the pool of one DSN, and the process-wide table that
// keeps one shared pool per DSN text for the statement executors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lang/result.h"
#include "libs/mysql/mysql_connection.h"
#include "libs/mysql/mysql_dsn.h"

namespace qv {

struct MysqlPoolOptions {
    std::size_t max_connections = 8;
    std::size_t min_connections = 0;
    std::chrono::milliseconds acquire_timeout{5000};
    std::chrono::milliseconds idle_timeout{0};  // 0: idle connections stay
    std::chrono::milliseconds max_lifetime{30 * 60 * 1000};
    std::uint64_t connect_timeout_ms = 0;  // for each new connection; 0: none
};

class MysqlPool;

// A connection taken from a pool; it goes back when the lease ends (closed
// instead when it broke or has lived too long).
class MysqlLease {
public:
    MysqlLease() = default;
    MysqlLease(std::shared_ptr<MysqlPool> pool, std::unique_ptr<MysqlConnection> connection)
        : pool_(std::move(pool)), connection_(std::move(connection)) {}
    MysqlLease(MysqlLease&&) noexcept = default;
    MysqlLease& operator=(MysqlLease&& other) noexcept {
        if (this != &other) {
            release();
            pool_ = std::move(other.pool_);
            connection_ = std::move(other.connection_);
        }
        return *this;
    }
    ~MysqlLease() { release(); }

    MysqlConnection* get() const noexcept { return connection_.get(); }
    MysqlConnection* operator->() const noexcept { return connection_.get(); }
    explicit operator bool() const noexcept { return connection_ != nullptr; }
    // Closes the connection instead of giving it back.
    void discard();
    void release();

private:
    std::shared_ptr<MysqlPool> pool_;
    std::unique_ptr<MysqlConnection> connection_;
};

class MysqlPool : public std::enable_shared_from_this<MysqlPool> {
public:
    // Opens the first connection (and up to `min_connections`) at once, so
    // that an unreachable server fails here.
    static Result<std::shared_ptr<MysqlPool>> create(MysqlConnectOptions options, MysqlPoolOptions pool_options);
    ~MysqlPool();

    // Waits its turn (first come, first served) up to the acquisition limit;
    // an idle connection is checked before it is handed out.
    Result<MysqlLease> acquire(MysqlCancelScope* scope = nullptr);

    std::size_t size() const;
    std::size_t idle_count() const;

private:
    friend class MysqlLease;
    struct Idle {
        std::unique_ptr<MysqlConnection> connection;
        MysqlClock::time_point since;
    };
    MysqlPool(MysqlConnectOptions options, MysqlPoolOptions pool_options)
        : options_(std::move(options)), pool_options_(pool_options) {}
    void give_back(std::unique_ptr<MysqlConnection> connection);
    // Takes the idle connections past their time out of the list (under the lock).
    void collect_expired(std::vector<std::unique_ptr<MysqlConnection>>& out, MysqlClock::time_point now);
    bool expired(const MysqlConnection& c, MysqlClock::time_point now) const;

    const MysqlConnectOptions options_;
    const MysqlPoolOptions pool_options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Idle> idle_;
    std::size_t open_ = 0;  // idle and leased, and those being opened
    std::deque<std::uint64_t> waiters_;
    std::uint64_t next_ticket_ = 0;
};

struct MysqlPoolTableStats {
    bool started = false;
    std::uint64_t entries = 0;
    std::uint64_t connections = 0;
    std::uint64_t idle_connections = 0;
};
MysqlPoolTableStats mysql_pool_table_stats();

// The shared pool of `dsn`, made on first use; null when pooling is off.
// Blocking: it may open the pool's first connection.
Result<std::shared_ptr<MysqlPool>> mysql_pool_acquire(const std::string& dsn);

// A pool of the table's kind for `dsn`, with the settings' limits.
MysqlPoolOptions mysql_table_pool_options(const MysqlConfig& config);

}  // namespace qv
