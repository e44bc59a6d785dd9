// exec with bind rows: the rows are cut into batches that run at the same
// time on a pool of their own; a single-row INSERT ... VALUES becomes one
// multi-row INSERT per batch, any other statement runs row by row.
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>

#include "libs/mysql/mysql_config.h"
#include "libs/mysql/mysql_module.h"
#include "libs/mysql/mysql_sql_text.h"
#include "libs/mysql/mysql_worker.h"
#include "runtime/tls_provider.h"

namespace qv {
namespace {

// Runs one statement over many rows by cutting them into batches that share a pool made for this
// call. mysql_pool_exec works out the batch size and the number of workers, opens the connections,
// and submits one task per worker. Each task calls run_batch on its own lease and posts a
// TaskResult or an error to Completions. The calling thread takes these reports and starts another
// batch after each success, so the number of running tasks stays within the worker count. The
// first error cancels the scope shared by the tasks, and the remaining reports are then drained
// before the call returns.
struct TaskResult {
    std::uint64_t rows = 0, affected = 0, last_insert_id = 0;
};

// The sum is tested as a > max - b because max - b cannot wrap, while a + b can. With a = max and
// b = 1 the test is max > max - 1, so the result stays at max instead of becoming 0.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Result<TaskResult> run_batch(MysqlPool& pool, const std::string& sql, const InsertValuesTemplate* t,
                             const std::vector<std::vector<MysqlParam>>& rows, MysqlCancelScope& scope) {
    TaskResult out;
    if (t) {
        std::vector<MysqlParam> params;
        // Each row is checked before the values are joined. In the flat list a short row would
        // otherwise shift the values of the rows after it into the wrong columns.
        for (const auto& row : rows) {
            if (row.size() != t->placeholders)
                return fail("mysql.exec() INSERT batch parameter count mismatch: SQL expects " +
                            std::to_string(t->placeholders) + ", but the row contains " + std::to_string(row.size()));
        }
        // The values are laid end to end in row order: 3 rows of 2 placeholders give 6 parameters,
        // row one's pair first. The lease is taken only after this, so a count mismatch costs no
        // connection.
        params.reserve(rows.size() * t->placeholders);
        for (const auto& row : rows) params.insert(params.end(), row.begin(), row.end());
        auto lease = pool.acquire(&scope);
        if (!lease) return fail("Failed to execute MySQL INSERT batch statement: " + lease.error());
        // The entry is declared after the lease and so is destroyed before it, while the
        // connection is still held. An entry that was refused means the scope was cancelled
        // already, and nothing is sent.
        MysqlScopeEntry entry(&scope, lease.value().get());
        if (!entry.entered()) return fail(std::string("Failed to execute MySQL INSERT batch statement: cancelled"));
        auto done = lease.value()->execute(build_multi_row_insert(*t, rows.size()), params);
        if (!done) return fail("Failed to execute MySQL INSERT batch statement: " + done.error());
        return TaskResult{rows.size(), done.value().affected, done.value().last_insert_id};
    }
    auto lease = pool.acquire(&scope);
    if (!lease) return fail("Failed to obtain MySQL batch connection: " + lease.error());
    MysqlScopeEntry entry(&scope, lease.value().get());
    if (!entry.entered()) return fail(std::string("Failed to obtain MySQL batch connection: cancelled"));
    // All rows of the batch use one connection, which lets its statement cache reuse the prepared
    // statement. The first failing row ends the batch; rows executed before it are not undone
    // here.
    for (const auto& row : rows) {
        auto done = lease.value()->execute(sql, row);
        if (!done) return fail("Failed to execute MySQL batch statement: " + done.error());
        out.affected = saturating_add(out.affected, done.value().affected);
        // The largest id is kept, not the last one seen, so a row that yields 0 does not wipe out
        // an earlier id.
        out.last_insert_id = std::max(out.last_insert_id, done.value().last_insert_id);
    }
    out.rows = rows.size();
    return out;
}

// Where finished tasks report, in the order they finish.
struct Completions {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Result<TaskResult>> done;

    void post(Result<TaskResult> r) {
        std::lock_guard<std::mutex> lock(mutex);
        done.push_back(std::move(r));
        // One wake-up is enough because only the thread inside mysql_pool_exec waits on this
        // object.
        ready.notify_one();
    }
    Result<TaskResult> next() {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition covers a report posted before the wait began as well as a wake-up with
        // nothing queued.
        ready.wait(lock, [&] { return !done.empty(); });
        Result<TaskResult> r = std::move(done.front());
        done.pop_front();
        return r;
    }
};

}  // namespace

Result<MysqlBatchResult> mysql_pool_exec(const std::string& dsn, const MysqlCallContext& c,
                                         std::vector<std::vector<MysqlParam>> rows, MysqlCancelScope& scope) {
    const std::uint64_t n = rows.size();
    const std::uint64_t wanted = c.workers;
    auto t = parse_insert_values(c.sql);
    // A batch size of 0 means no choice was made: an INSERT that could be parsed then goes out as
    // a single batch of all rows, and any other statement as batches of one row.
    const std::uint64_t h = c.batch != 0 ? std::min(n, c.batch) : (t ? n : 1);
    // Division rounded up: 10 rows in batches of 4 give (10 + 3) / 4 = 3 batches, of 4, 4 and 2
    // rows.
    const std::uint64_t l = (n + h - 1) / h;
    // No more workers than batches, and at least one even when the requested count is 0.
    const std::uint64_t w = std::max<std::uint64_t>(1, std::min(l, wanted));

    ensure_tls_provider();
    auto options = mysql_parse_dsn(dsn);
    if (!options) return fail(mysql_error_context(c, "Failed to create MySQL connection pool", options.error()));
    MysqlPoolOptions po;
    po.max_connections = static_cast<std::size_t>(w);
    po.min_connections = 0;
    po.acquire_timeout = std::chrono::seconds(30);
    po.idle_timeout = std::chrono::minutes(10);
    auto created = MysqlPool::create(std::move(options).value(), po);
    if (!created) return fail(mysql_error_context(c, "Failed to create MySQL connection pool", created.error()));
    std::shared_ptr<MysqlPool> pool = std::move(created).value();
    {
        // Every connection open before the work starts.
        std::vector<MysqlLease> warm;
        // The leases are kept in the vector until the block ends, so each acquire has to supply a
        // further connection instead of the one just returned.
        for (std::uint64_t i = 0; i < w; ++i) {
            auto lease = pool->acquire(&scope);
            if (!lease) return fail(mysql_error_context(c, "Failed to warm up MySQL connection pool", lease.error()));
            warm.push_back(std::move(lease).value());
        }
    }

    auto sql = std::make_shared<const std::string>(c.sql);
    auto shared_template = t ? std::make_shared<const InsertValuesTemplate>(*t) : nullptr;
    auto completions = std::make_shared<Completions>();
    std::size_t next_row = 0;
    std::size_t running = 0;
    auto start_next = [&] {
        if (next_row >= rows.size()) return;
        const std::size_t end = std::min<std::size_t>(rows.size(), next_row + static_cast<std::size_t>(h));
        // Moving the rows out leaves empty vectors behind, so rows.size() still gives the planned
        // count and next_row stays a valid position.
        std::vector<std::vector<MysqlParam>> part(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(next_row)),
                                                  std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(end)));
        next_row = end;
        ++running;
        // The shared pointers keep the pool, text and queue alive for the task, but scope is only
        // a reference. That is why the loop below must collect a report from every started task
        // before returning.
        auto task = [pool, sql, shared_template, completions, part = std::move(part), &scope]() {
            Result<TaskResult> r = fail(std::string("MySQL batch task exception: no result"));
            // An exception is turned into an error so that a report is still posted; without one
            // the caller would wait in next() forever.
            try {
                r = run_batch(*pool, *sql, shared_template.get(), part, scope);
            } catch (...) {
                r = fail("MySQL batch task exception: " + mysql_exception_text(std::current_exception()));
            }
            completions->post(std::move(r));
        };
        mysql_worker_submit(std::move(task));
    };
    for (std::uint64_t i = 0; i < w; ++i) start_next();

    MysqlBatchResult out;
    std::optional<std::string> error;
    while (running > 0) {
        Result<TaskResult> r = completions->next();
        --running;
        if (error) continue;  // draining the tasks still running after a failure
        if (!r) {
            error = std::move(r).error();
            // The rest stop where they are; they still report before the
            // call returns, since they use this call's scope.
            scope.cancel();
            continue;
        }
        out.total += r.value().rows;
        out.rows_affected = saturating_add(out.rows_affected, r.value().affected);
        out.last_insert_id = std::max(out.last_insert_id, r.value().last_insert_id);
        start_next();
    }
    if (error) return fail(std::move(*error));
    // A last check that the batches together covered the whole input.
    if (out.total != n)
        return fail("mysql.exec() batch execution quantity exception: completed " + std::to_string(out.total) +
                    " items, plan " + std::to_string(n) + " entries");
    out.batch_count = l;
    return out;
}

}  // namespace qv
