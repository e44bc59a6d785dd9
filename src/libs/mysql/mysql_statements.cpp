// Mysql values: the builder methods, the executing methods and `sql`.
#include <algorithm>
#include <string>

#include "libs/mysql/mysql_columns.h"
#include "libs/mysql/mysql_config.h"
#include "libs/mysql/mysql_module.h"
#include "libs/mysql/mysql_sql_text.h"
#include "libs/mysql/mysql_worker.h"
#include "runtime/tls_provider.h"
#include "vm/calls_methods.h"

namespace qv {

// Implements the mysql value that scripts build up and run. builtin_mysql creates a builder
// holding the DSN, and call dispatches the methods: the setters return a changed copy, while
// begin, all, one and exec run a statement or open a transaction. For these, the builder's data is
// converted and copied into a job, which run_call passes to mysql_block_on under the query time
// limit. The job gets its connection from mysql_call_connection, pooled or not, and its outcome is
// turned into a script value after the job has returned.
Ref<ServicePayload> MysqlBuilder::clone() const {
    auto copy = make_ref<MysqlBuilder>();
    // A new field has to be copied here and compared in equals(), or the setters would lose it.
    copy->dsn = dsn;
    copy->sql = sql;
    copy->binds = binds;
    copy->bind_rows = bind_rows;
    copy->batch = batch;
    copy->workers = workers;
    return copy;
}

bool MysqlBuilder::equals(const ServicePayload& other) const {
    // The cast gives null for a service value of another type, which then counts as unequal.
    const auto* o = dynamic_cast<const MysqlBuilder*>(&other);
    if (!o || o->dsn != dsn || o->sql != sql || o->batch != batch || o->workers != workers) return false;
    auto same = [](const std::vector<Value>& a, const std::vector<Value>& b) {
        // The form with four iterators also returns false when the lengths differ.
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), value_equals);
    };
    if (!same(binds, o->binds) || bind_rows.size() != o->bind_rows.size()) return false;
    for (std::size_t i = 0; i < bind_rows.size(); ++i)
        if (!same(bind_rows[i], o->bind_rows[i])) return false;
    return true;
}

// Reports the script values this builder holds. drop_held() lets go of the same ones, so a new
// field with values belongs in both.
void MysqlBuilder::held_parts(HeldParts& out) const {
    for (const Value& v : binds) out.value(v);
    for (const auto& row : bind_rows)
        for (const Value& v : row) out.value(v);
}

void MysqlBuilder::drop_held() noexcept {
    binds.clear();
    bind_rows.clear();
}

// 0 becomes 1 and 9999 becomes 4096.
std::uint64_t mysql_workers_clamped(std::uint64_t workers) { return std::clamp<std::uint64_t>(workers, 1, 4096); }

std::vector<MysqlParam> mysql_bind_values(const std::vector<Value>& values) {
    std::vector<MysqlParam> out;
    out.reserve(values.size());
    for (const Value& v : values) out.push_back(mysql_param_from_value(v));
    return out;
}

// The values from bind() come first in each row: bind(7) with binds([[1, 2], [3, 4]]) gives 7, 1,
// 2 and 7, 3, 4. Without binds() rows the result is empty.
std::vector<std::vector<MysqlParam>> mysql_exec_rows(const MysqlBuilder& b) {
    const std::vector<MysqlParam> lead = mysql_bind_values(b.binds);
    std::vector<std::vector<MysqlParam>> rows;
    rows.reserve(b.bind_rows.size());
    for (const auto& row : b.bind_rows) {
        std::vector<MysqlParam> r = lead;
        r.reserve(lead.size() + row.size());
        for (const Value& v : row) r.push_back(mysql_param_from_value(v));
        rows.push_back(std::move(r));
    }
    return rows;
}

// Keeps counts of the bound values for messages, not the values themselves.
MysqlCallContext mysql_call_context(const MysqlBuilder& b) {
    return MysqlCallContext{b.sql, b.binds.size(), b.bind_rows.size(), b.batch, mysql_workers_clamped(b.workers)};
}

std::string mysql_error_context(const MysqlCallContext& c, std::string_view lead, std::string_view error) {
    return std::string(lead) + ": " + std::string(error) + "; sql=`" + c.sql + "` binds=" + std::to_string(c.binds) +
           " bind_rows=" + std::to_string(c.bind_rows) + " batch=" + std::to_string(c.batch) +
           " workers=" + std::to_string(c.workers);
}

// Builds the object exec() returns. batch_size is the size asked for through batch(), while
// batch_count is the number of batches reported by the run.
Value mysql_exec_result(std::uint64_t total, std::uint64_t rows_affected, std::uint64_t last_insert_id,
                        std::uint64_t batch_count, std::uint64_t batch_size, std::uint64_t workers) {
    Value out = Value::new_object();
    auto& m = out.as_object().map;
    m.set("total", mysql_u64_value(total));
    m.set("rows_affected", mysql_u64_value(rows_affected));
    m.set("last_insert_id", mysql_u64_value(last_insert_id));
    m.set("batch_count", mysql_u64_value(batch_count));
    m.set("batch_size", mysql_u64_value(batch_size));
    m.set("workers", mysql_u64_value(workers));
    return out;
}

// Yields a lease in both modes, so the callers need not know whether pooling is on. It can block
// while it waits for a slot or connects, and therefore belongs inside a job.
Result<MysqlLease> mysql_call_connection(const std::string& dsn, MysqlCancelScope& scope, const MysqlCallContext& c,
                                         std::string_view lead) {
    auto pool = mysql_pool_acquire(dsn);
    if (!pool) return fail(std::move(pool).error());
    // A null pool means that pooling is off, and the code below opens a connection for this call
    // alone.
    if (pool.value()) {
        auto lease = pool.value()->acquire(&scope);
        if (!lease) return fail(mysql_error_context(c, lead, lease.error()));
        return std::move(lease).value();
    }
    ensure_tls_provider();
    // The DSN is redacted before it enters the message.
    auto connect_failed = [&](const std::string& error) {
        return fail("Failed to connect to MySQL `" + mysql_redact_dsn(dsn) + "`: " + mysql_error_text(error, dsn));
    };
    auto options = mysql_parse_dsn(dsn);
    if (!options) return connect_failed(options.error());
    // No connect limit of its own: the call's limit, so that a server that
    // never answers cannot hold the thread past it.
    const Result<MysqlConfig>& config = mysql_config();
    auto connection = MysqlConnection::open(options.value(), config ? config.value().query_timeout_ms : 0);
    if (!connection) return connect_failed(connection.error());
    // With no pool behind it, the lease closes the connection when it ends.
    return MysqlLease(nullptr, std::move(connection).value());
}

namespace {

std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
    return std::string(s);
}

std::string method_message(std::string_view method, std::string_view rest) {
    return "mysql." + std::string(method) + "() " + std::string(rest);
}

// Runs an executing method's job under the query limit, then applies the
// slow-call rule.
template <class T>
Result<T> run_call(const MysqlBuilder& b, std::string_view method, std::function<Result<T>(MysqlCancelScope&)> job) {
    const Result<MysqlConfig>& config = mysql_config();
    if (!config) return fail(config.error());
    // Taken before the job is handed over, so the measured time includes the wait for a connection
    // as well as the statement.
    const auto started = MysqlClock::now();
    Result<T> result = mysql_block_on<T>(config.value().query_timeout_ms, std::move(job));
    // Runs for failed calls too. It still reads the builder, which is possible because the job
    // owns copies of what it needs.
    mysql_slow_call_check(started, [&](std::uint64_t ms) {
        return "QV slow MySQL call: mysql." + std::string(method) + "() takes " + std::to_string(ms) +
               " milliseconds; binds=" + std::to_string(b.binds.size()) +
               " bind_rows=" + std::to_string(b.bind_rows.size()) + " batch=" + std::to_string(b.batch) +
               " workers=" + std::to_string(mysql_workers_clamped(b.workers)) + "\n";
    });
    return result;
}

// Serves all() and one(), which differ in first_only.
Result<Value> run_query(const MysqlBuilder& b, std::string_view method, bool first_only) {
    MysqlCallContext c = mysql_call_context(b);
    std::vector<MysqlParam> params = mysql_bind_values(b.binds);
    std::function<Result<MysqlRowSet>(MysqlCancelScope&)> job =
        [dsn = b.dsn, c = std::move(c), params = std::move(params), first_only](MysqlCancelScope& scope)
        -> Result<MysqlRowSet> {
        auto lease = mysql_call_connection(dsn, scope, c, "Failed to execute MySQL query");
        if (!lease) return fail(std::move(lease).error());
        // Declared after the lease and so destroyed before it: the entry ends before the
        // connection goes back to the pool. The same order matters in run_exec.
        MysqlScopeEntry entry(&scope, lease.value().get());
        if (!entry.entered()) return fail(std::string("cancelled"));
        auto rows = lease.value()->query(c.sql, params, first_only);
        if (!rows) return fail(mysql_error_context(c, "Failed to execute MySQL query", rows.error()));
        return std::move(rows).value();
    };
    auto rows = run_call<MysqlRowSet>(b, method, std::move(job));
    if (!rows) return fail(std::move(rows).error());
    const MysqlRowSet& set = rows.value();
    // A column error fails all() in any case, but one() only when there is no row to return.
    if (set.column_error && (!first_only || set.rows.empty())) return fail(*set.column_error);
    if (!first_only) return mysql_rows_array(set);
    // For one(), finding no row is a normal outcome and gives the empty value.
    if (set.rows.empty()) return Value::empty();
    return mysql_row_object(set.names, set.rows.front());
}

// With binds() rows the work goes to mysql_pool_exec; otherwise the statement runs once on a
// single lease with the values from bind().
Result<Value> run_exec(const MysqlBuilder& b) {
    MysqlCallContext c = mysql_call_context(b);
    const std::uint64_t workers = mysql_workers_clamped(b.workers);
    if (!b.bind_rows.empty()) {
        // The job moves its rows out when it runs, so it can be run once only.
        std::function<Result<MysqlBatchResult>(MysqlCancelScope&)> job =
            [dsn = b.dsn, c, rows = mysql_exec_rows(b)](MysqlCancelScope& scope) mutable {
                return mysql_pool_exec(dsn, c, std::move(rows), scope);
            };
        auto r = run_call<MysqlBatchResult>(b, "exec", std::move(job));
        if (!r) return fail(std::move(r).error());
        const MysqlBatchResult& o = r.value();
        return mysql_exec_result(o.total, o.rows_affected, o.last_insert_id, o.batch_count, b.batch, workers);
    }
    std::function<Result<MysqlExecOutcome>(MysqlCancelScope&)> job =
        [dsn = b.dsn, c = std::move(c), params = mysql_bind_values(b.binds)](MysqlCancelScope& scope)
        -> Result<MysqlExecOutcome> {
        auto lease = mysql_call_connection(dsn, scope, c, "Failed to execute MySQL statement");
        if (!lease) return fail(std::move(lease).error());
        MysqlScopeEntry entry(&scope, lease.value().get());
        if (!entry.entered()) return fail(std::string("cancelled"));
        auto done = lease.value()->execute(c.sql, params);
        if (!done) return fail(mysql_error_context(c, "Failed to execute MySQL statement", done.error()));
        return done.value();
    };
    auto r = run_call<MysqlExecOutcome>(b, "exec", std::move(job));
    if (!r) return fail(std::move(r).error());
    // A single execution reports a total of 1 and one batch, whatever batch() was set to.
    return mysql_exec_result(1, r.value().affected, r.value().last_insert_id, 1, b.batch, workers);
}

// Captures the DSN alone, as opening a transaction needs neither the SQL nor the binds.
Result<Value> run_begin(const MysqlBuilder& b) {
    std::function<Result<std::shared_ptr<MysqlTransactionState>>(MysqlCancelScope&)> job =
        [dsn = b.dsn](MysqlCancelScope& scope) { return mysql_transaction_open(dsn, scope); };
    auto state = run_call<std::shared_ptr<MysqlTransactionState>>(b, "begin", std::move(job));
    // Counted here, on the script's side: a transaction opened after its
    // call ran out of time is closed unseen and never counts as started.
    MysqlStats& stats = mysql_stats();
    if (!state) {
        stats.transactions_failed.fetch_add(1, std::memory_order_relaxed);
        return fail(std::move(state).error());
    }
    stats.transactions_started.fetch_add(1, std::memory_order_relaxed);
    stats.transactions_active.fetch_add(1, std::memory_order_relaxed);
    return mysql_transaction_value(std::move(state).value());
}

Value sql_text(const MysqlBuilder& b, const std::vector<Value>& args) {
    // sql(false) gives the text as written; a truthy argument or none shows the values in it.
    if (!args.empty() && !value_truthy(args[0])) return Value::string(b.sql);
    if (b.bind_rows.empty()) return Value::string(render_sql_with_binds(b.sql, mysql_bind_values(b.binds)));
    const auto rows = mysql_exec_rows(b);
    // The number of rows in the first batch: for 5 rows, a batch of 2 gives 2, while 0 or 9 gives
    // all 5.
    const std::size_t e = b.batch != 0 && b.batch <= rows.size() ? static_cast<std::size_t>(b.batch) : rows.size();
    std::string text;
    const auto t = parse_insert_values(b.sql);
    // The widened form is shown when each row of that batch has exactly as many values as the
    // group has placeholders. Otherwise the plain statement is shown with the first row, which
    // exists because bind_rows is not empty here.
    const bool fits = t && std::all_of(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(e),
                                       [&](const auto& r) { return r.size() == t->placeholders; });
    if (fits) {
        std::vector<MysqlParam> all;
        // Flattened row after row, in the order in which the repeated groups take their values.
        for (std::size_t i = 0; i < e; ++i) all.insert(all.end(), rows[i].begin(), rows[i].end());
        text = render_sql_with_binds(build_multi_row_insert(*t, e), all);
    } else {
        text = render_sql_with_binds(b.sql, rows.front());
    }
    text += " /* binds: " + std::to_string(rows.size()) + " rows, batch: " + std::to_string(b.batch) +
            ", workers: " + std::to_string(mysql_workers_clamped(b.workers)) + " */";
    return Value::string(text);
}

Result<Value> call(const Value& receiver, std::string_view name, std::vector<Value>& args) {
    const MysqlBuilder& b = receiver.payload<MysqlBuilder>();
    // Changes a clone, so a builder the script has stored elsewhere keeps its state and can serve
    // as a starting point for several statements.
    auto changed = [&](auto change) {
        Ref<ServicePayload> copy = b.clone();
        change(static_cast<MysqlBuilder&>(*copy));
        return Value::service(ValueKind::Mysql, std::move(copy));
    };
    if (name == "query")
        return changed([&](MysqlBuilder& c) { c.sql = args.empty() ? std::string() : value_to_string(args[0]); });
    if (name == "bind")
        return changed([&](MysqlBuilder& c) { c.binds.insert(c.binds.end(), args.begin(), args.end()); });
    if (name == "binds") {
        if (args.empty()) return fail("mysql.binds() requires a 2D array argument");
        // All arguments are checked before the copy is made, so one bad argument adds no rows.
        for (const Value& a : args)
            if (!a.is_array()) return fail("The mysql.binds() parameter must be a two-dimensional array");
        return changed([&](MysqlBuilder& c) {
            for (const Value& a : args) {
                for (const Value& element : a.as_array().items) {
                    // An element that is no array becomes a row of one value: binds([1, 2]) adds
                    // two rows, binds([[1, 2]]) adds one.
                    if (element.is_array()) {
                        const ValueItems& row = element.as_array().items;
                        c.bind_rows.emplace_back(row.begin(), row.end());
                    } else {
                        c.bind_rows.push_back({element});
                    }
                }
            }
        });
    }
    if (name == "batch") {
        const std::int64_t n = args.empty() ? 0 : value_to_int_lossy(args[0]);
        // Negative sizes become 0, which stands for no batch size.
        return changed([&](MysqlBuilder& c) { c.batch = n > 0 ? static_cast<std::uint64_t>(n) : 0; });
    }
    if (name == "workers") {
        const std::int64_t n = args.empty() ? 1 : value_to_int_lossy(args[0]);
        // Clamped while still signed, so that -1 becomes 1 and not a huge unsigned number that
        // would end up at 4096.
        return changed([&](MysqlBuilder& c) { c.workers = static_cast<std::uint64_t>(std::clamp<std::int64_t>(n, 1, 4096)); });
    }
    const bool executing = name == "begin" || name == "all" || name == "one" || name == "exec";
    if (executing) {
        // Checked before a job is started, so a blank DSN or missing SQL fails without touching
        // the pool.
        if (trimmed(b.dsn).empty()) return fail(method_message(name, "requires a valid DSN"));
        if (name != "begin" && trimmed(b.sql).empty())
            return fail(method_message(name, "requires query(sql) to be called first"));
        if (name == "all" || name == "one") {
            if (!b.bind_rows.empty()) return fail(method_message(name, "does not support binds()"));
            if (b.batch != 0) return fail(method_message(name, "does not support batch()"));
            // workers(1) equals the default and passes.
            if (b.workers >= 2) return fail(method_message(name, "does not support workers()"));
        }
        if (name == "begin") return run_begin(b);
        if (name == "all") return run_query(b, "all", false);
        if (name == "one") return run_query(b, "one", true);
        return run_exec(b);
    }
    // Not among the executing methods, so it works without a DSN or a query and opens no
    // connection.
    if (name == "sql") return sql_text(b, args);
    return fail("mysql has no method `" + std::string(name) + "`");
}

}  // namespace

// call() reports errors as plain text; the position pc is joined to the result here.
CallResult mysql_method(Vm& vm, const Chunk&, const Value& receiver, std::string_view name, std::vector<Value>& args,
                        std::uint64_t pc) {
    return method_text_result(vm, call(receiver, name, args), pc);
}

CallResult builtin_mysql(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t pc) {
    if (args.empty()) return fail(vm.runtime_error("mysql() requires the DSN parameter", pc));
    auto b = make_ref<MysqlBuilder>();
    // The DSN is merely stored. Parsing and connecting wait for an executing method, so a
    // malformed DSN fails there and not here.
    b->dsn = value_to_string(args[0]);
    return Value::service(ValueKind::Mysql, std::move(b));
}

}  // namespace qv
