// Connection pools and the per-DSN pool table.
#include "libs/mysql/mysql_pool.h"

#include <algorithm>
#include <map>

#include "libs/mysql/mysql_config.h"
#include "runtime/tls_provider.h"

namespace qv {

// Hands out MySQL connections under a per-pool cap and shares one pool per DSN text across the
// process. A caller gets its pool from mysql_pool_acquire, takes a lease with acquire, and the
// lease's end leads back through give_back. Each pool guards its idle list, its open_ count and
// its queue of tickets with one mutex, while the table has a mutex of its own. Connections and
// pools due for closing are first moved to local variables, so that the slow close runs after the
// lock is given up.
void MysqlLease::discard() {
    // Marking has to come before release(): give_back tests broken(), and that is what makes it
    // close the connection and free its slot.
    if (connection_) connection_->mark_broken();
    release();
}

void MysqlLease::release() {
    // The move below leaves connection_ null, so a second release, or the destructor after an
    // explicit one, does nothing.
    if (!connection_) return;
    if (pool_) {
        pool_->give_back(std::move(connection_));
    } else {
        // A lease without a pool is the sole owner of its connection, as when pooling is turned
        // off.
        connection_.reset();
    }
    // Dropped after give_back has returned, since this may be the last reference to the pool.
    pool_.reset();
}

Result<std::shared_ptr<MysqlPool>> MysqlPool::create(MysqlConnectOptions options, MysqlPoolOptions pool_options) {
    std::shared_ptr<MysqlPool> pool(new MysqlPool(std::move(options), pool_options));
    // Kept between one and the maximum: a minimum of 0 opens 1 connection, a minimum of 10 with a
    // maximum of 8 opens 8.
    const std::size_t first = std::max<std::size_t>(1, std::min(pool_options.min_connections, pool_options.max_connections));
    for (std::size_t i = 0; i < first; ++i) {
        auto c = MysqlConnection::open(pool->options_, pool_options.connect_timeout_ms);
        // Returning here drops the half-filled pool, which closes the connections opened so far.
        if (!c) return fail(std::move(c).error());
        std::lock_guard<std::mutex> lock(pool->mutex_);
        pool->idle_.push_back(Idle{std::move(c).value(), MysqlClock::now()});
        ++pool->open_;
    }
    return pool;
}

MysqlPool::~MysqlPool() = default;

// Lifetime counts from the opening of the connection, so being used or given back does not extend
// it.
bool MysqlPool::expired(const MysqlConnection& c, MysqlClock::time_point now) const {
    return c.broken() || now - c.opened_at() >= pool_options_.max_lifetime;
}

// Lowers open_ at once but leaves the closing to the caller, who empties out after unlocking.
void MysqlPool::collect_expired(std::vector<std::unique_ptr<MysqlConnection>>& out, MysqlClock::time_point now) {
    for (auto it = idle_.begin(); it != idle_.end();) {
        // open_ is read anew on each pass, so idling never takes the pool below its minimum: with
        // 5 open and idle too long and a minimum of 3, the first two go and three stay. Broken or
        // outlived connections go whatever the minimum.
        const bool idle_too_long = pool_options_.idle_timeout.count() > 0 && now - it->since >= pool_options_.idle_timeout &&
                                   open_ > pool_options_.min_connections;
        if (idle_too_long || expired(*it->connection, now)) {
            out.push_back(std::move(it->connection));
            it = idle_.erase(it);
            --open_;
        } else {
            ++it;
        }
    }
}

// Callers queue by ticket, and the one at the front alone may take an idle connection or a free
// slot. The lock is given up before a new connection is opened.
Result<MysqlLease> MysqlPool::acquire(MysqlCancelScope* scope) {
    const auto deadline = MysqlClock::now() + pool_options_.acquire_timeout;
    std::vector<std::unique_ptr<MysqlConnection>> to_close;
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    waiters_.push_back(ticket);
    // Must run under the lock on each way out: a ticket left at the front would block all callers
    // behind it. It wakes all waiters because just one of them, the new front, can go on.
    auto leave_queue = [&] {
        std::erase(waiters_, ticket);
        changed_.notify_all();
    };
    for (;;) {
        if (scope && scope->cancelled()) {
            leave_queue();
            return fail("the operation was cancelled");
        }
        if (waiters_.front() == ticket) {
            const auto now = MysqlClock::now();
            collect_expired(to_close, now);
            while (!idle_.empty()) {
                // give_back appends, so the back holds the connection returned last; those at the
                // front keep ageing towards the idle timeout.
                Idle entry = std::move(idle_.back());
                idle_.pop_back();
                if (entry.connection->looks_alive()) {
                    leave_queue();
                    lock.unlock();
                    to_close.clear();
                    // open_ stays as it is, because it counts leased connections as well as idle
                    // ones.
                    return MysqlLease(shared_from_this(), std::move(entry.connection));
                }
                to_close.push_back(std::move(entry.connection));
                --open_;
            }
            if (open_ < pool_options_.max_connections) {
                // The slot is reserved before unlocking, so that others cannot pass the maximum
                // while this connection is being opened. If opening fails, the slot is returned
                // and the waiters are told.
                ++open_;
                leave_queue();
                lock.unlock();
                to_close.clear();
                auto c = MysqlConnection::open(options_, pool_options_.connect_timeout_ms);
                if (!c) {
                    std::lock_guard<std::mutex> relock(mutex_);
                    --open_;
                    changed_.notify_all();
                    return fail(std::move(c).error());
                }
                return MysqlLease(shared_from_this(), std::move(c).value());
            }
        }
        // The pool may change while the lock is away, so the loop starts over instead of going on
        // to wait.
        if (!to_close.empty()) {
            lock.unlock();
            to_close.clear();
            lock.lock();
            continue;
        }
        // Woken by every change, and now and then to notice a cancelled call.
        const auto slice = std::min(deadline, MysqlClock::now() + std::chrono::milliseconds(20));
        // The end of a slice fails the call only once the deadline has passed: with a limit of 50
        // ms and no wake-ups, slices end at about 20, 40 and 50 ms, and the third one gives up.
        if (changed_.wait_until(lock, slice) == std::cv_status::timeout && MysqlClock::now() >= deadline) {
            leave_queue();
            return fail("pool timed out while waiting for an open connection");
        }
    }
}

void MysqlPool::give_back(std::unique_ptr<MysqlConnection> connection) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (expired(*connection, MysqlClock::now())) {
        // The slot is free from here on, so a waiter may open a replacement before this connection
        // is closed.
        --open_;
        changed_.notify_all();
        lock.unlock();
        connection.reset();
        return;
    }
    // A fresh time stamp restarts the idle time, and open_ is unchanged.
    idle_.push_back(Idle{std::move(connection), MysqlClock::now()});
    changed_.notify_all();
}

std::size_t MysqlPool::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

std::size_t MysqlPool::idle_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
}

namespace {

// last_used moves when the pool is looked up, not when a lease ends. A pool may therefore leave
// the table while in use; its leases keep it alive.
struct PoolEntry {
    std::shared_ptr<MysqlPool> pool;
    MysqlClock::time_point last_used;
};

struct PoolTable {
    std::mutex mutex;
    bool started = false;
    std::map<std::string, PoolEntry> entries;
};

PoolTable& pool_table() {
    static PoolTable* table = new PoolTable;  // lives until the process ends
    return *table;
}

// The caller holds the table's mutex and drops released after unlocking. A ttl of 0 turns the
// sweep off.
void sweep_idle(PoolTable& table, MysqlClock::time_point now, std::uint64_t idle_ttl_ms,
                std::vector<std::shared_ptr<MysqlPool>>& released) {
    if (idle_ttl_ms == 0) return;
    const auto ttl = std::chrono::milliseconds(idle_ttl_ms);
    std::uint64_t removed = 0;
    for (auto it = table.entries.begin(); it != table.entries.end();) {
        if (now - it->second.last_used >= ttl) {
            released.push_back(std::move(it->second.pool));
            it = table.entries.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    if (removed) mysql_stats().evicted.fetch_add(removed, std::memory_order_relaxed);
}

}  // namespace

// The connect timeout also limits the wait in acquire, and the table's idle time also applies to
// single connections. max_lifetime keeps its default.
MysqlPoolOptions mysql_table_pool_options(const MysqlConfig& c) {
    MysqlPoolOptions o;
    o.max_connections = static_cast<std::size_t>(c.max_connections);
    o.min_connections = static_cast<std::size_t>(c.min_connections);
    o.acquire_timeout = std::chrono::milliseconds(c.connect_timeout_ms);
    o.idle_timeout = std::chrono::milliseconds(c.idle_ttl_ms);
    o.connect_timeout_ms = c.connect_timeout_ms;
    return o;
}

MysqlPoolTableStats mysql_pool_table_stats() {
    MysqlPoolTableStats s;
    PoolTable& table = pool_table();
    // Takes the table's mutex first and then each pool's; code that needs both must keep this
    // order or risk a deadlock.
    std::lock_guard<std::mutex> lock(table.mutex);
    s.started = table.started;
    s.entries = table.entries.size();
    for (const auto& [dsn, entry] : table.entries) {
        s.connections += entry.pool->size();
        s.idle_connections += entry.pool->idle_count();
    }
    return s;
}

Result<std::shared_ptr<MysqlPool>> mysql_pool_acquire(const std::string& dsn) {
    const Result<MysqlConfig>& config = mysql_config();
    if (!config) return fail(config.error());
    const MysqlConfig& c = config.value();
    MysqlStats& stats = mysql_stats();
    if (!c.enabled) {
        stats.bypassed.fetch_add(1, std::memory_order_relaxed);
        // A null pool is no error: it tells the caller to open a connection of its own.
        return std::shared_ptr<MysqlPool>();
    }
    // Pools leaving the table are released after the lock is given up: the
    // last reference closes their connections.
    std::vector<std::shared_ptr<MysqlPool>> released;
    PoolTable& table = pool_table();
    auto now = MysqlClock::now();
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        table.started = true;
        // Sweeping comes before the lookup, so a pool past its idle time is replaced even when it
        // is the one asked for.
        sweep_idle(table, now, c.idle_ttl_ms, released);
        if (auto it = table.entries.find(dsn); it != table.entries.end()) {
            it->second.last_used = now;
            stats.hits.fetch_add(1, std::memory_order_relaxed);
            return it->second.pool;
        }
    }
    released.clear();
    stats.misses.fetch_add(1, std::memory_order_relaxed);
    ensure_tls_provider();
    auto build_failed = [&](const std::string& error) {
        stats.build_failed.fetch_add(1, std::memory_order_relaxed);
        return fail("Create MySQL connection pool `" + mysql_redact_dsn(dsn) + "` failed: " +
                    mysql_error_text(error, dsn));
    };
    // The pool is built without the table's lock, so a slow server does not hold up callers with
    // other DSNs.
    auto options = mysql_parse_dsn(dsn);
    if (!options) return build_failed(options.error());
    auto created = MysqlPool::create(std::move(options).value(), mysql_table_pool_options(c));
    if (!created) return build_failed(created.error());
    stats.created.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<MysqlPool> pool = std::move(created).value();
    std::lock_guard<std::mutex> lock(table.mutex);
    // Another thread may have stored a pool for this DSN meanwhile. That one wins, and the new one
    // closes once the lock is gone, as released was declared before it.
    if (auto it = table.entries.find(dsn); it != table.entries.end()) {
        it->second.last_used = now;
        stats.hits.fetch_add(1, std::memory_order_relaxed);
        released.push_back(std::move(pool));
        return it->second.pool;
    }
    sweep_idle(table, now, c.idle_ttl_ms, released);
    // Makes room by dropping the entry with the oldest last_used. The test for an empty table
    // keeps a pool_limit of 0 from erasing an entry that does not exist.
    if (table.entries.size() >= c.pool_limit && !table.entries.empty()) {
        auto oldest = table.entries.begin();
        for (auto it = table.entries.begin(); it != table.entries.end(); ++it)
            if (it->second.last_used < oldest->second.last_used) oldest = it;
        released.push_back(std::move(oldest->second.pool));
        table.entries.erase(oldest);
        stats.evicted.fetch_add(1, std::memory_order_relaxed);
    }
    table.entries.emplace(dsn, PoolEntry{pool, now});
    return pool;
}

}  // namespace qv
