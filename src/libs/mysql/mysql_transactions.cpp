// MysqlTransaction values: one transaction on one connection, shared by the
// value's copies. An operation takes the connection out of the state's slot
// for its run and puts it back after, so that a second operation meanwhile
// fails at once instead of waiting.
#include <string>

#include "libs/mysql/mysql_columns.h"
#include "libs/mysql/mysql_config.h"
#include "libs/mysql/mysql_module.h"
#include "libs/mysql/mysql_sql_text.h"
#include "libs/mysql/mysql_worker.h"
#include "runtime/tls_provider.h"
#include "vm/calls_methods.h"

namespace qv {

// The switch has no default, so the return after it answers for a value outside the enumerators
// listed here.
std::string_view mysql_transaction_status_name(MysqlTransactionStatus s) {
    switch (s) {
        case MysqlTransactionStatus::Active: return "active";
        case MysqlTransactionStatus::Committed: return "committed";
        case MysqlTransactionStatus::RolledBack: return "rolled_back";
        case MysqlTransactionStatus::Closed: return "closed";
        case MysqlTransactionStatus::Failed: return "failed";
    }
    return "failed";
}

// A transaction still open when its last value goes: its connection is
// closed, and the server rolls the transaction back.
MysqlTransactionState::~MysqlTransactionState() {
    // An empty slot means the lease has been taken by an operation or the transaction has ended. A
    // running job holds its own pointer to the state, so this cannot run under a job that is still
    // using the connection.
    if (slot) slot->discard();
}

// The copy gets its own SQL text and binds but shares the state. Chained query() and bind() calls
// therefore build separate statements that all run on the same transaction.
Ref<ServicePayload> MysqlTransactionValue::clone() const {
    auto copy = make_ref<MysqlTransactionValue>();
    copy->sql = sql;
    copy->binds = binds;
    copy->state = state;
    return copy;
}

// States are compared by address, so equal SQL on two different transactions is not equal. The
// four-iterator form of std::equal also compares the lengths, so bind lists of different sizes are
// unequal and neither is read past its end.
bool MysqlTransactionValue::equals(const ServicePayload& other) const {
    const auto* o = dynamic_cast<const MysqlTransactionValue*>(&other);
    return o && o->state == state && o->sql == sql &&
           std::equal(binds.begin(), binds.end(), o->binds.begin(), o->binds.end(), value_equals);
}

// Must report the same Values that drop_held() clears; a new member holding Values belongs in
// both.
void MysqlTransactionValue::held_parts(HeldParts& out) const {
    for (const Value& v : binds) out.value(v);
}

void MysqlTransactionValue::drop_held() noexcept { binds.clear(); }

Value mysql_transaction_value(std::shared_ptr<MysqlTransactionState> state) {
    auto v = make_ref<MysqlTransactionValue>();
    v->state = std::move(state);
    return Value::service(ValueKind::MysqlTransaction, std::move(v));
}

// Takes a connection from the pool found for the DSN, or from one made here, runs BEGIN on it and
// moves the lease into a new state's slot. From then on each operation borrows the lease from that
// slot.
Result<std::shared_ptr<MysqlTransactionState>> mysql_transaction_open(const std::string& dsn,
                                                                      MysqlCancelScope& scope) {
    auto pool = mysql_pool_acquire(dsn);
    if (!pool) return fail(std::move(pool).error());
    auto open_failed = [&](const std::string& error) {
        return fail("Failed to open MySQL transaction for `" + mysql_redact_dsn(dsn) + "`: " + mysql_error_text(error, dsn));
    };
    std::shared_ptr<MysqlPool> from = pool.value();
    // Success with a null pool means there is no pool to share for this DSN, so one is built for
    // this transaction. One connection is enough for it, because a transaction stays on a single
    // connection.
    if (!from) {
        ensure_tls_provider();
        const MysqlConfig& c = mysql_config().value();
        auto build_failed = [&](const std::string& error) {
            mysql_stats().build_failed.fetch_add(1, std::memory_order_relaxed);
            return fail("Create MySQL transaction connection `" + mysql_redact_dsn(dsn) + "` failed: " +
                        mysql_error_text(error, dsn));
        };
        auto options = mysql_parse_dsn(dsn);
        if (!options) return build_failed(options.error());
        MysqlPoolOptions po;
        po.max_connections = 1;
        po.min_connections = 0;
        // The connect timeout is used twice: as the limit for waiting on the lease and, below, as
        // the limit for connecting.
        po.acquire_timeout = std::chrono::milliseconds(c.connect_timeout_ms);
        po.idle_timeout = std::chrono::milliseconds(c.idle_ttl_ms);
        po.connect_timeout_ms = c.connect_timeout_ms;
        auto own = MysqlPool::create(std::move(options).value(), po);
        if (!own) return build_failed(own.error());
        from = std::move(own).value();
    }
    auto lease = from->acquire(&scope);
    if (!lease) return open_failed(lease.error());
    // Entering the connection in the scope lets a cancel break its I/O while BEGIN blocks. If
    // entry is refused, BEGIN is not sent and the call answers "cancelled".
    MysqlScopeEntry entry(&scope, lease.value().get());
    if (!entry.entered()) return fail(std::string("cancelled"));
    auto begun = lease.value()->run_plain("BEGIN");
    if (!begun) {
        // After a failed BEGIN it is unclear what state the connection is in, so it must not
        // return to the pool for another user.
        lease.value().discard();
        return open_failed(begun.error());
    }
    auto state = std::make_shared<MysqlTransactionState>();
    state->slot.emplace(std::move(lease).value());
    return state;
}

namespace {

using Status = MysqlTransactionStatus;

std::string tx_message(std::string_view method, std::string_view rest) {
    return "mysql transaction." + std::string(method) + "() " + std::string(rest);
}

// Leaves active (once): the active count goes down and the slot is emptied.
// False when the transaction had already ended.
bool finish(MysqlTransactionState& state, Status status) {
    // Declared outside the locked block so that the lease is discarded after the mutex is free;
    // other users of the state do not wait for that.
    std::optional<MysqlLease> released;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // The first caller to leave Active decides the final status, and later ones change
        // nothing. When COMMIT is cut off by the limit, for example, the job marks the transaction
        // failed, run_tx_call() tries again, and the second attempt stops here, so it is counted
        // once.
        if (state.status != Status::Active) return false;
        mysql_stats().transactions_active.fetch_sub(1, std::memory_order_relaxed);
        released = std::move(state.slot);
        // Moving from an optional leaves it engaged with a moved-from lease. Without the reset the
        // slot would still look full.
        state.slot.reset();
        state.status = status;
    }
    if (released) released->discard();
    return true;
}

void fail_transaction(MysqlTransactionState& state) {
    // Counts the failure only if this call ended the transaction, so repeated reports of one
    // failure add one.
    if (finish(state, Status::Failed)) mysql_stats().transactions_failed.fetch_add(1, std::memory_order_relaxed);
}

// Borrows the lease, leaving the slot empty as the sign that an operation is running. The caller
// must see that the lease reaches put_back() or that the transaction is ended. Status is tested
// before the slot because an ended transaction also has an empty slot and would otherwise be
// reported as in use.
Result<std::shared_ptr<MysqlLease>> take(MysqlTransactionState& state, std::string_view method) {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.status != Status::Active)
        return fail(tx_message(method, "requires an active transaction; current status: ") +
                    std::string(mysql_transaction_status_name(state.status)));
    if (!state.slot)
        return fail(tx_message(method, "is already in use; the same transaction cannot be reused concurrently"));
    // The lease goes behind a shared pointer because a job is a std::function, which needs a
    // copyable callable; copying the job then shares the lease.
    auto lease = std::make_shared<MysqlLease>(std::move(*state.slot));
    state.slot.reset();
    return lease;
}

// Returns a borrowed lease only if the transaction is still active, the slot is empty and the
// connection is not broken. In the other cases the lease is discarded, after the lock is released.
// If the transaction ended while the lease was out, finish() found an empty slot, so dropping the
// connection falls to this function.
void put_back(MysqlTransactionState& state, MysqlLease& lease) {
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.status == Status::Active && !state.slot && !lease.get()->broken()) {
            state.slot.emplace(std::move(lease));
            return;
        }
    }
    lease.discard();
}

// Gives the SQL text but only the number of binds, so bound values stay out of the message. With
// two binds it ends in "binds=2".
std::string tx_context(const MysqlTransactionValue& t, std::string_view lead, std::string_view error) {
    return std::string(lead) + ": " + std::string(error) + "; sql=`" + t.sql + "` binds=" + std::to_string(t.binds.size());
}

// Runs one blocking operation under the query limit with the slow-call rule.
// An operation the limit cut off has lost its connection mid-way: the
// transaction becomes failed instead of staying active with nothing in it.
template <class T>
Result<T> run_tx_call(const MysqlTransactionValue& t, std::string_view method,
                      std::function<Result<T>(MysqlCancelScope&)> job) {
    const Result<MysqlConfig>& config = mysql_config();
    if (!config) return fail(config.error());
    const auto started = MysqlClock::now();
    MysqlCallOutcome outcome;
    Result<T> result = mysql_block_on<T>(config.value().query_timeout_ms, std::move(job), &outcome);
    // The job runs on this thread, so it has already finished and handled its lease. If put_back()
    // dropped a broken connection, only the status is left to change; if it restored the lease,
    // finish() takes it out again and discards it.
    if (outcome.timed_out) fail_transaction(*t.state);
    // Placed before the return and not tied to success, so failed and timed-out calls are checked
    // for slowness too.
    mysql_slow_call_check(started, [&](std::uint64_t ms) {
        return "QV slow MySQL transaction call: mysql transaction." + std::string(method) + "() takes " +
               std::to_string(ms) + " milliseconds; binds=" + std::to_string(t.binds.size()) + "\n";
    });
    return result;
}

// Serves all() and one(). The lease is taken here, but the job gives it back, so the slot is full
// again before the rows are turned into values, and a failed conversion does not affect the
// transaction.
Result<Value> tx_query(const MysqlTransactionValue& t, std::string_view method, bool first_only) {
    auto lease = take(*t.state, method);
    if (!lease) return fail(std::move(lease).error());
    // The job owns copies of the state pointer, SQL and bind parameters and keeps no reference to
    // t.
    std::function<Result<MysqlRowSet>(MysqlCancelScope&)> job =
        [state = t.state, lease = lease.value(), sql = t.sql, params = mysql_bind_values(t.binds),
         first_only](MysqlCancelScope& scope) -> Result<MysqlRowSet> {
        // This preset error stands if the scope refuses entry and the query is never sent.
        Result<MysqlRowSet> rows = fail(std::string("cancelled"));
        {
            // The inner block ends the entry before put_back(). The order matters: once the lease
            // is back in the slot another operation may take it, and this call's scope should no
            // longer be tied to that connection.
            MysqlScopeEntry entry(&scope, lease->get());
            if (entry.entered()) rows = (*lease)->query(sql, params, first_only);
        }
        put_back(*state, *lease);
        // The mark is added only here, inside the job. An exception caught by mysql_block_on()
        // therefore arrives unmarked and is passed on without the SQL context.
        if (!rows) return fail("\x01" + std::move(rows).error());
        return rows;
    };
    auto rows = run_tx_call<MysqlRowSet>(t, method, std::move(job));
    if (!rows) {
        std::string e = std::move(rows).error();
        // Query errors are marked by the job; the bridge's and the time limit's pass as they are.
        if (e.starts_with('\x01')) return fail(tx_context(t, "Failed to execute MySQL transaction query", e.substr(1)));
        return fail(std::move(e));
    }
    const MysqlRowSet& set = rows.value();
    // A column error fails all() every time, but fails one() only when no row came back. If one()
    // has a row, that row is returned.
    if (set.column_error && (!first_only || set.rows.empty())) return fail(*set.column_error);
    if (!first_only) return mysql_rows_array(set);
    // one() on an empty result is not an error; it gives the empty value, while all() gives an
    // array.
    if (set.rows.empty()) return Value::empty();
    return mysql_row_object(set.names, set.rows.front());
}

// Follows the same borrow, run and put back path as tx_query(). The lease goes back after a failed
// statement too, so with the connection intact the transaction stays active and can still be
// rolled back.
Result<Value> tx_exec(const MysqlTransactionValue& t) {
    auto lease = take(*t.state, "exec");
    if (!lease) return fail(std::move(lease).error());
    std::function<Result<MysqlExecOutcome>(MysqlCancelScope&)> job =
        [state = t.state, lease = lease.value(), sql = t.sql, params = mysql_bind_values(t.binds)](MysqlCancelScope& scope) -> Result<MysqlExecOutcome> {
        Result<MysqlExecOutcome> done = fail(std::string("cancelled"));
        {
            MysqlScopeEntry entry(&scope, lease->get());
            if (entry.entered()) done = (*lease)->execute(sql, params);
        }
        put_back(*state, *lease);
        if (!done) return fail("\x01" + std::move(done).error());
        return done;
    };
    auto r = run_tx_call<MysqlExecOutcome>(t, "exec", std::move(job));
    if (!r) {
        std::string e = std::move(r).error();
        // Statement errors are marked by the job; the bridge's and the time limit's pass as they are.
        if (e.starts_with('\x01')) return fail(tx_context(t, "failed to execute the MySQL transaction statement", e.substr(1)));
        return fail(std::move(e));
    }
    return mysql_exec_result(1, r.value().affected, r.value().last_insert_id, 1, 0, 1);
}

// commit, rollback and close: one statement that ends the transaction.
Result<Value> tx_end(const MysqlTransactionValue& t, std::string_view method, std::shared_ptr<MysqlLease> lease,
                     const char* statement, Status success, std::string_view failure_lead) {
    std::function<Result<bool>(MysqlCancelScope&)> job = [state = t.state, lease, statement,
                                                          success](MysqlCancelScope& scope) -> Result<bool> {
        Result<void> ended = fail(std::string("cancelled"));
        {
            MysqlScopeEntry entry(&scope, lease->get());
            if (entry.entered()) ended = (*lease)->run_plain(statement);
        }
        if (!ended) {
            // The lease must be discarded here because finish() only reaches a lease in the slot,
            // and the slot is empty while this job holds it. The transaction then becomes failed,
            // so a failed COMMIT cannot be retried on it.
            lease->discard();
            fail_transaction(*state);
            return fail("\x01" + std::move(ended).error());
        }
        // The connection is clean again: back to its pool.
        lease->release();
        MysqlStats& stats = mysql_stats();
        // The slot is already empty, so finish() only changes the status and the active count.
        // Until it does, another operation finds an active state with an empty slot and is told
        // that the transaction is in use.
        if (finish(*state, success)) {
            if (success == Status::Committed) stats.transactions_committed.fetch_add(1, std::memory_order_relaxed);
            // A close is carried out as a rollback and counts as both: one close() adds one to the
            // rolled-back count and one to the closed count.
            if (success == Status::RolledBack || success == Status::Closed)
                stats.transactions_rolled_back.fetch_add(1, std::memory_order_relaxed);
            if (success == Status::Closed) stats.transactions_closed.fetch_add(1, std::memory_order_relaxed);
        }
        return true;
    };
    auto r = run_tx_call<bool>(t, method, std::move(job));
    if (!r) {
        std::string e = std::move(r).error();
        if (e.starts_with('\x01')) return fail(std::string(failure_lead) + e.substr(1));
        return fail(std::move(e));
    }
    return Value::boolean(true);
}

// Dispatches a script call by method name. query() and bind() do not change the receiver but
// return an altered clone; the methods that need the connection take the lease from the shared
// state.
Result<Value> call(const Value& receiver, std::string_view name, std::vector<Value>& args) {
    const MysqlTransactionValue& t = receiver.payload<MysqlTransactionValue>();
    auto changed = [&](auto change) {
        Ref<ServicePayload> copy = t.clone();
        change(static_cast<MysqlTransactionValue&>(*copy));
        return Value::service(ValueKind::MysqlTransaction, std::move(copy));
    };
    // Replaces the SQL but keeps binds already collected. Without an argument the text becomes
    // empty, which all(), one() and exec() refuse.
    if (name == "query")
        return changed([&](MysqlTransactionValue& c) { c.sql = args.empty() ? std::string() : value_to_string(args[0]); });
    // Appends to earlier binds: bind(1) followed by bind(2, 3) gives 1, 2, 3.
    if (name == "bind")
        return changed([&](MysqlTransactionValue& c) { c.binds.insert(c.binds.end(), args.begin(), args.end()); });
    if (name == "all" || name == "one" || name == "exec") {
        // Strips leading spaces and the characters from tab to carriage return, only to detect
        // blank text. The statement is sent as written, from t.sql.
        std::string_view s = t.sql;
        while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
        if (s.empty()) return fail(tx_message(name, "requires query(sql) to be called first"));
        // The configuration must be checked before the lease is taken. run_tx_call() checks it
        // too, but returns without running the job, and then nothing would put the lease back.
        // commit, rollback and close keep the same order.
        const Result<MysqlConfig>& config = mysql_config();
        if (!config) return fail(config.error());
        if (name == "exec") return tx_exec(t);
        return tx_query(t, name, name == "one");
    }
    if (name == "sql") {
        // sql(false) gives the raw text; sql() or a true argument renders the binds into it.
        // Neither touches the connection, so this also works after the transaction has ended.
        if (!args.empty() && !value_truthy(args[0])) return Value::string(t.sql);
        return Value::string(render_sql_with_binds(t.sql, mysql_bind_values(t.binds)));
    }
    if (name == "commit" || name == "rollback") {
        const Result<MysqlConfig>& config = mysql_config();
        if (!config) return fail(config.error());
        auto lease = take(*t.state, name);
        if (!lease) return fail(std::move(lease).error());
        if (name == "commit")
            return tx_end(t, name, lease.value(), "COMMIT", Status::Committed, "Failed to commit MySQL transaction: ");
        return tx_end(t, name, lease.value(), "ROLLBACK", Status::RolledBack,
                      "Failed to roll back the MySQL transaction: ");
    }
    if (name == "close") {
        const Result<MysqlConfig>& config = mysql_config();
        if (!config) return fail(config.error());
        // Does the work of take() itself because an ended transaction is not an error here: a
        // second close() returns false. An operation in progress is still an error.
        std::shared_ptr<MysqlLease> lease;
        {
            std::lock_guard<std::mutex> lock(t.state->mutex);
            if (t.state->status != Status::Active) return Value::boolean(false);
            if (!t.state->slot)
                return fail(std::string("mysql transaction.close() is executing other operations and cannot close the "
                                        "same transaction concurrently."));
            lease = std::make_shared<MysqlLease>(std::move(*t.state->slot));
            t.state->slot.reset();
        }
        return tx_end(t, name, lease, "ROLLBACK", Status::Closed, "Failed to close MySQL transaction: ");
    }
    if (name == "status") {
        // finish() writes the status under this mutex, so reading it needs the lock as well.
        std::lock_guard<std::mutex> lock(t.state->mutex);
        return Value::string(mysql_transaction_status_name(t.state->status));
    }
    return fail("mysql transaction has no method `" + std::string(name) + "`");
}

}  // namespace

CallResult mysql_transaction_method(Vm& vm, const Chunk&, const Value& receiver, std::string_view name,
                                    std::vector<Value>& args, std::uint64_t pc) {
    return method_text_result(vm, call(receiver, name, args), pc);
}

}  // namespace qv
