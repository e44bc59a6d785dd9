// Registers the mysql module: the global constructor, the two kinds and the
// module's figures for the runtime statistics.
#include "libs/mysql/mysql_config.h"
#include "libs/mysql/mysql_module.h"
#include "vm/registry.h"
#include "vm/runtime_stats.h"

namespace qv {
namespace {

// Adds the mysql module and its transaction kind to the registry and installs the callback that
// collects the module's statistics. The callback copies the pool table, the counters and the
// settings one after another, so figures taken while calls are running need not agree with each
// other.
MysqlStatsFigures mysql_figures() {
    MysqlStatsFigures f;
    const MysqlPoolTableStats table = mysql_pool_table_stats();
    f.pool_started = table.started;
    f.entries = table.entries;
    f.connections = table.connections;
    f.idle_connections = table.idle_connections;
    const MysqlStats& s = mysql_stats();
    f.counters = s.figures();
    f.transactions_active = s.transactions_active.load();
    f.transactions_started = s.transactions_started.load();
    f.transactions_committed = s.transactions_committed.load();
    f.transactions_rolled_back = s.transactions_rolled_back.load();
    f.transactions_closed = s.transactions_closed.load();
    f.transactions_failed = s.transactions_failed.load();
    const Result<MysqlConfig>& config = mysql_config();
    // Unreadable settings are reported in the config field alone; the pool figures and counters
    // are still delivered.
    if (!config) {
        f.config = fail(config.error());
    } else {
        const MysqlConfig& c = config.value();
        MysqlSettingsFigures m;
        m.enabled = c.enabled;
        m.pool_limit = c.pool_limit;
        m.min_connections = c.min_connections;
        m.max_connections = c.max_connections;
        m.idle_ttl_ms = c.idle_ttl_ms;
        m.connect_timeout_ms = c.connect_timeout_ms;
        m.query_timeout_ms = c.query_timeout_ms;
        m.slow_ms = c.slow_ms;
        f.config = m;
    }
    return f;
}

}  // namespace

void register_mysql(Registry& r) {
    r.add_module("mysql", ValueKind::Mysql, builtin_mysql, mysql_method, Capability::Mysql);
    r.add_family(ValueKind::MysqlTransaction, "mysql", mysql_transaction_method, Capability::Mysql);
    // Stores the function itself, so the figures are gathered when the provider is called and not
    // at registration.
    stats_providers().mysql = mysql_figures;
}

}  // namespace qv
