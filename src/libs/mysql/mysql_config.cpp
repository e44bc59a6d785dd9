// Reading the MySQL settings once, the counters and the slow-call line.
#include "libs/mysql/mysql_config.h"

#include <cstdio>
#include <limits>

#include "runtime/env_settings.h"

namespace qv {
// Reads the MySQL pool, timeout and slow-call settings from the environment and holds the
// process-wide state built on them. mysql_config_from_env checks each variable against its range
// and stops at the first error, while mysql_config keeps the outcome of one such reading for all
// later callers. The remaining functions give access to the shared counters and serve the
// slow-call check in the header, which measures a call, counts it and writes its line.
Result<MysqlConfig> mysql_config_from_env() {
    MysqlConfig c;
    auto min = env_int_in_range("QV_MYSQL_POOL_MIN_CONNECTIONS", 0, 0, 1024);
    if (!min) return fail(std::move(min).error());
    c.min_connections = min.value();
    auto max = env_int_in_range("QV_MYSQL_POOL_MAX_CONNECTIONS", 8, 1, 1024);
    if (!max) return fail(std::move(max).error());
    c.max_connections = max.value();
    // Each limit can be valid alone and the pair still impossible, for example a minimum of 10
    // with the default maximum of 8.
    if (c.min_connections > c.max_connections)
        return fail("QV_MYSQL_POOL_MIN_CONNECTIONS cannot be greater than QV_MYSQL_POOL_MAX_CONNECTIONS");
    auto enabled = env_read_switch("QV_MYSQL_POOL", true);
    if (!enabled) return fail(std::move(enabled).error());
    c.enabled = enabled.value();
    auto limit = env_int_in_range("QV_MYSQL_POOL_LIMIT", 16, 1, 256);
    if (!limit) return fail(std::move(limit).error());
    c.pool_limit = limit.value();
    struct Field {
        const char* name;
        std::uint64_t MysqlConfig::*field;
        std::uint64_t default_value;
    };
    // These settings share one rule, a nonnegative number with a default, so a table of member
    // pointers lets one loop fill them.
    for (const Field& f : {Field{"QV_MYSQL_POOL_IDLE_TTL_MS", &MysqlConfig::idle_ttl_ms, 300000},
                           Field{"QV_MYSQL_CONNECT_TIMEOUT_MS", &MysqlConfig::connect_timeout_ms, 5000},
                           Field{"QV_MYSQL_QUERY_TIMEOUT_MS", &MysqlConfig::query_timeout_ms, 30000},
                           Field{"QV_MYSQL_SLOW_MS", &MysqlConfig::slow_ms, 0}}) {
        auto v = env_read_nonnegative(f.name, f.default_value);
        if (!v) return fail(std::move(v).error());
        c.*f.field = v.value();
    }
    return c;
}

const Result<MysqlConfig>& mysql_config() {
    // Initialised once even when threads race to the first call. An error is kept too, so changing
    // the environment later has no effect.
    static const Result<MysqlConfig> config = mysql_config_from_env();
    return config;
}

MysqlStats& mysql_stats() {
    static MysqlStats stats;
    return stats;
}

Value mysql_u64_value(std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Value::string(std::to_string(n));
    return Value::integer(static_cast<std::int64_t>(n));
}

std::uint64_t mysql_elapsed_ms(MysqlClock::time_point started) {
    const auto elapsed = MysqlClock::now() - started;
    // The clock is steady, so the difference is not negative for a start time taken earlier and
    // the cast to unsigned keeps its value.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void mysql_write_slow_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace qv
