// One client connection: opening it with the DSN's options, prepared
// statements kept per connection, parameters bound by position and result
// rows decoded into plain cells. Blocking: used on the MySQL worker threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lang/result.h"
#include "lang/value.h"
#include "libs/mysql/mysql_config.h"
#include "libs/mysql/mysql_dsn.h"

struct st_mysql;
struct st_mysql_stmt;

namespace qv {

// A parameter as it travels: NULL, TINYINT, BIGINT, DOUBLE, VARCHAR, or the
// bytes of a Bytes value as binary data.
struct MysqlBinary {
    std::vector<std::uint8_t> data;
};
using MysqlParam = std::variant<std::monostate, bool, std::int64_t, double, std::string, MysqlBinary>;
MysqlParam mysql_param_from_value(const Value& v);

struct MysqlExecOutcome {
    std::uint64_t affected = 0;
    std::uint64_t last_insert_id = 0;
};

// A decoded column value: NULL, BOOLEAN, a number, text (Base64 for binary
// data), or the text of a JSON column still to be read.
struct MysqlJsonText {
    std::string text;
};
using MysqlCell = std::variant<std::monostate, bool, std::int64_t, double, std::string, MysqlJsonText>;

struct MysqlRowSet {
    std::vector<std::string> names;
    std::vector<std::vector<MysqlCell>> rows;
    // "Failed to read MySQL column {} ({}): {}" of the first row that could
    // not be decoded; the rows before it are kept.
    std::optional<std::string> column_error;
};

class MysqlConnection {
public:
    // Opens and authenticates, then sets the session's sql_mode, time zone
    // and character set. `connect_timeout_ms` 0: no limit of its own.
    static Result<std::unique_ptr<MysqlConnection>> open(const MysqlConnectOptions& options,
                                                         std::uint64_t connect_timeout_ms);
    ~MysqlConnection();
    MysqlConnection(const MysqlConnection&) = delete;
    MysqlConnection& operator=(const MysqlConnection&) = delete;

    Result<MysqlExecOutcome> execute(std::string_view sql, const std::vector<MysqlParam>& params);
    // Every row, or only the first when `first_only`.
    Result<MysqlRowSet> query(std::string_view sql, const std::vector<MysqlParam>& params, bool first_only);
    // A statement without parameters or result (BEGIN, COMMIT, ROLLBACK).
    Result<void> run_plain(std::string_view sql);

    // False when the server has closed the connection or sent something
    // unasked; checked without a round trip.
    bool looks_alive() const;
    // True after an error that leaves the connection unusable.
    bool broken() const noexcept { return broken_.load(std::memory_order_relaxed); }
    void mark_broken() noexcept { broken_.store(true, std::memory_order_relaxed); }
    // From any thread: makes the connection's pending and later reads and
    // writes fail at once.
    void abort_io();

    MysqlClock::time_point opened_at() const noexcept { return opened_at_; }

private:
    MysqlConnection(st_mysql* db, std::size_t cache_capacity);
    Result<st_mysql_stmt*> prepared(std::string_view sql);
    void release_statement(std::string_view sql, st_mysql_stmt* stmt, bool failed);
    Result<void> bind_and_execute(st_mysql_stmt* stmt, const std::vector<MysqlParam>& params);
    std::string connection_error();
    std::string statement_error(st_mysql_stmt* stmt);

    st_mysql* db_;
    std::size_t cache_capacity_;
    // Most recently used first.
    std::list<std::pair<std::string, st_mysql_stmt*>> cache_;
    std::unordered_map<std::string_view, std::list<std::pair<std::string, st_mysql_stmt*>>::iterator> cache_index_;
    MysqlClock::time_point opened_at_;
    std::atomic<bool> broken_{false};
    std::mutex abort_mutex_;
    bool closing_ = false;
};

// Connections an operation is using, so that a time limit that cuts the
// operation off can break their pending I/O. Shared by the operation and
// its canceller.
class MysqlCancelScope {
public:
    // False when the scope is already cancelled (the caller should stop).
    bool enter(MysqlConnection* connection);
    void leave(MysqlConnection* connection);
    void cancel();
    bool cancelled() const;

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::vector<MysqlConnection*> active_;
};

// Holds a connection registered with a scope for one block.
class MysqlScopeEntry {
public:
    MysqlScopeEntry(MysqlCancelScope* scope, MysqlConnection* connection)
        : scope_(scope), connection_(connection), entered_(!scope || scope->enter(connection)) {}
    ~MysqlScopeEntry() {
        if (scope_ && entered_) scope_->leave(connection_);
    }
    MysqlScopeEntry(const MysqlScopeEntry&) = delete;
    MysqlScopeEntry& operator=(const MysqlScopeEntry&) = delete;
    bool entered() const noexcept { return entered_; }

private:
    MysqlCancelScope* scope_;
    MysqlConnection* connection_;
    bool entered_;
};

// Once per process, before any connection: the client library's own setup.
void mysql_library_setup();

}  // namespace qv
