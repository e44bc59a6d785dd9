// The MySQL settings, read once from the environment, and the process-wide
// counters the runtime statistics show under "mysql" (mysql_register.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "lang/result.h"
#include "lang/value.h"
#include "vm/pool_counters.h"

namespace qv {

struct MysqlConfig {
    std::uint64_t pool_limit = 16;
    std::uint64_t min_connections = 0;
    std::uint64_t max_connections = 8;
    std::uint64_t idle_ttl_ms = 300000;  // 0: idle connections and pool entries never expire
    std::uint64_t connect_timeout_ms = 5000;
    std::uint64_t query_timeout_ms = 30000;
    std::uint64_t slow_ms = 0;  // 0: no slow-call lines
    bool enabled = true;
};

// Reads the variables from the environment as they are now.
Result<MysqlConfig> mysql_config_from_env();
// The first reading, record or error, kept for the life of the process.
const Result<MysqlConfig>& mysql_config();

// The pool's counters and the transactions'.
struct MysqlStats : PoolCounters {
    std::atomic<std::uint64_t> transactions_active{0};
    std::atomic<std::uint64_t> transactions_started{0};
    std::atomic<std::uint64_t> transactions_committed{0};
    std::atomic<std::uint64_t> transactions_rolled_back{0};
    std::atomic<std::uint64_t> transactions_closed{0};
    std::atomic<std::uint64_t> transactions_failed{0};
};
MysqlStats& mysql_stats();

// A count as a script Int, or its decimal text above the signed range.
Value mysql_u64_value(std::uint64_t n);

// Applies the slow-call rule to a finished call: writes `line_body` (the
// text after "QV slow MySQL ...: ") with the elapsed time when the call took
// at least `slow_ms`. `describe` gets the milliseconds and gives the line.
using MysqlClock = std::chrono::steady_clock;
template <class Describe>
void mysql_slow_call_check(MysqlClock::time_point started, Describe describe);
void mysql_write_slow_line(const std::string& line);
std::uint64_t mysql_elapsed_ms(MysqlClock::time_point started);

template <class Describe>
void mysql_slow_call_check(MysqlClock::time_point started, Describe describe) {
    const Result<MysqlConfig>& config = mysql_config();
    if (!config || config.value().slow_ms == 0) return;
    const std::uint64_t ms = mysql_elapsed_ms(started);
    if (ms < config.value().slow_ms) return;
    mysql_stats().slow_calls.fetch_add(1, std::memory_order_relaxed);
    mysql_write_slow_line(describe(ms));
}

}  // namespace qv
