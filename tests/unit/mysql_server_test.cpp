// The mysql module against the throw-away MariaDB server the test command
// starts (QV_TEST_MYSQL_DSN); skipped when it is not running. Settings are
// read once per process, so cases that need other settings run in a child.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lang/chunk.h"
#include "libs/mysql/mysql_config.h"
#include "libs/mysql/mysql_module.h"
#include "runtime_child.h"
#include "value_test_support.h"
#include "vm/vm.h"

namespace qv {
namespace {

using test_values::A;
using test_values::I;
using test_values::S;

std::string server_dsn() {
    const char* dsn = std::getenv("QV_TEST_MYSQL_DSN");
    return dsn ? dsn : "";
}

#define REQUIRE_SERVER()                                                       \
    if (server_dsn().empty()) GTEST_SKIP() << "QV_TEST_MYSQL_DSN is not set"; \
    do {                                                                       \
    } while (0)

// Calls made the way a script makes them.
class Script {
public:
    Value db(const std::string& dsn = server_dsn()) { return ok(vm_.call_builtin(*chunk_, "mysql", {S(dsn)}, 0)); }
    Value call(const Value& receiver, std::string_view method, std::vector<Value> args = {}) {
        return ok(vm_.call_method(*chunk_, receiver, method, false, std::move(args), 0), method);
    }
    // db.query(sql).bind(binds...).method()
    Value run(const Value& db, const std::string& sql, std::string_view method, std::vector<Value> binds = {}) {
        return call(call(call(db, "query", {S(sql)}), "bind", std::move(binds)), method);
    }
    std::string json(const Value& v) { return value_to_json(v); }
    std::string error(const Value& receiver, std::string_view method, std::vector<Value> args = {}) {
        auto result = vm_.call_method(*chunk_, receiver, method, false, std::move(args), 0);
        EXPECT_FALSE(result.ok()) << method << " gave " << (result.ok() ? value_to_string(*result) : "");
        return result.ok() ? std::string() : result.error().message;
    }
    std::string run_error(const Value& db, const std::string& sql, std::string_view method, std::vector<Value> binds = {}) {
        return error(call(call(db, "query", {S(sql)}), "bind", std::move(binds)), method);
    }

private:
    Value ok(CallResult result, std::string_view what = "mysql") {
        EXPECT_TRUE(result.ok()) << what << ": " << (result.ok() ? "" : result.error().message);
        return result.ok() ? *result : Value::null();
    }
    Vm vm_;
    Ref<Chunk> chunk_ = chunk_new();
};

std::uint64_t counter(std::atomic<std::uint64_t> MysqlStats::*c) { return (mysql_stats().*c).load(); }

TEST(MysqlStatements, ColumnValuesByType) {
    REQUIRE_SERVER();
    Script s;
    Value db = s.db();
    s.run(db, "DROP TABLE IF EXISTS col_types", "exec");
    s.run(db,
          "CREATE TABLE col_types (id INT PRIMARY KEY, u BIGINT UNSIGNED, d DECIMAL(10,2), dt DATETIME(3), "
          "dd DATE, tm TIME(6), bl BLOB, vb VARBINARY(8), j JSON, f TINYINT(1), ti TINYINT, y YEAR, bt BIT(64), "
          "fl FLOAT, db DOUBLE, e ENUM('x','y'), tx TEXT, ts TIMESTAMP NULL)",
          "exec");
    Value r = s.run(db,
                    "INSERT INTO col_types VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, b'1111111111111111111111111111111111111111111111111111111111111111', ?, ?, ?, ?, ?)",
                    "exec",
                    {S("18446744073709551615"), S("3.10"), S("2024-02-29 10:00:00.250"), S("2024-02-29"),
                     S("23:59:59.5"), S("abc"), Value::bytes(make_ref<BytesObject>(std::vector<std::uint8_t>{0, 255, 1})),
                     S(R"({"b": 1, "a": [true, null, 2.5]})"), I(2), I(-5), I(2024), Value::number(1.5),
                     Value::number(0.1), S("y"), S("héllo"), S("2024-01-02 03:04:05")});
    EXPECT_EQ(s.json(r), R"({"total":1,"rows_affected":1,"last_insert_id":0,"batch_count":1,"batch_size":0,"workers":1})");
    s.run(db, "INSERT INTO col_types (id, u, dt) VALUES (2, 5, '2024-02-29 10:00:00')", "exec");
    Value rows = s.run(db, "SELECT * FROM col_types ORDER BY id", "all");
    ASSERT_TRUE(rows.is_array());
    ASSERT_EQ(rows.as_array().items.size(), 2u);
    EXPECT_EQ(s.json(rows.as_array().items[0]),
              R"({"id":1,"u":"18446744073709551615","d":"3.10","dt":"2024-02-29 10:00:00.250","dd":"2024-02-29",)"
              R"("tm":"23:59:59.500","bl":"YWJj","vb":"AP8B","j":{"a":[true,null,2.5],"b":1},"f":true,"ti":-5,)"
              R"("y":2024,"bt":"18446744073709551615","fl":1.5,"db":0.1,"e":"y","tx":"héllo","ts":"2024-01-02 03:04:05"})");
    EXPECT_EQ(s.json(rows.as_array().items[1]),
              R"({"id":2,"u":5,"d":null,"dt":"2024-02-29 10:00:00","dd":null,"tm":null,"bl":null,"vb":null,"j":null,)"
              R"("f":null,"ti":null,"y":null,"bt":null,"fl":null,"db":null,"e":null,"tx":null,"ts":null})");
    // Scalars of a query, a repeated name, JSON numbers at the edge of the range.
    EXPECT_EQ(s.json(s.run(db, "SELECT 1 AS x, 2 AS x, ? AS t, ? AS n, ? AS b", "one", {S("it's"), Value::null(), Value::boolean(true)})),
              R"({"x":2,"t":"it's","n":null,"b":1})");
    EXPECT_EQ(s.json(s.run(db, "SELECT JSON_EXTRACT('[9223372036854775808, -9223372036854775808]', '$') AS j", "one")),
              R"({"j":[9223372036854776000,-9223372036854775808]})");
}

TEST(MysqlStatements, OneExecAndErrors) {
    REQUIRE_SERVER();
    Script s;
    Value db = s.db();
    s.run(db, "DROP TABLE IF EXISTS stmt_t", "exec");
    s.run(db, "CREATE TABLE stmt_t (id INT AUTO_INCREMENT PRIMARY KEY, a INT)", "exec");
    EXPECT_TRUE(s.run(db, "SELECT * FROM stmt_t", "one").is_empty());
    EXPECT_EQ(s.json(s.run(db, "SELECT * FROM stmt_t", "all")), "[]");
    EXPECT_EQ(s.json(s.run(db, "INSERT INTO stmt_t (a) VALUES (?), (?)", "exec", {I(1), I(2)})),
              R"({"total":1,"rows_affected":2,"last_insert_id":1,"batch_count":1,"batch_size":0,"workers":1})");
    EXPECT_EQ(s.json(s.run(db, "UPDATE stmt_t SET a = a + 1", "exec")),
              R"({"total":1,"rows_affected":2,"last_insert_id":0,"batch_count":1,"batch_size":0,"workers":1})");
    EXPECT_EQ(s.json(s.run(db, "SELECT a FROM stmt_t ORDER BY id", "one")), R"({"a":2})");
    // A script's value is a parameter, never SQL: this text matches no row.
    EXPECT_EQ(s.json(s.run(db, "SELECT COUNT(*) AS n FROM stmt_t WHERE CAST(a AS CHAR) = ?", "one", {S("2' OR '1'='1")})),
              R"({"n":0})");
    // A bind to spare and a missing one are the library's statement errors.
    std::string missing = s.run_error(db, "SELECT ? + ?", "one", {I(1)});
    EXPECT_TRUE(missing.starts_with("Failed to execute MySQL query: ")) << missing;
    EXPECT_TRUE(missing.ends_with("; sql=`SELECT ? + ?` binds=1 bind_rows=0 batch=0 workers=1")) << missing;
    std::string bad = s.run_error(db, "SELEC 1", "exec");
    EXPECT_TRUE(bad.starts_with("Failed to execute MySQL statement: ")) << bad;
    EXPECT_NE(bad.find("You have an error in your SQL syntax"), std::string::npos) << bad;
    EXPECT_TRUE(bad.ends_with("; sql=`SELEC 1` binds=0 bind_rows=0 batch=0 workers=1")) << bad;
    // A TIME that is no time of day fails the row, naming the column.
    EXPECT_TRUE(s.run_error(db, "SELECT 1 AS a, CAST('-01:00:00' AS TIME) AS neg", "all")
                    .starts_with("Failed to read MySQL column 2 (neg): "));
    // `||` concatenates, and the session is in UTC.
    EXPECT_EQ(s.json(s.run(db, "SELECT 'a' || 'b' AS c, @@session.time_zone AS z", "one")), R"({"c":"ab","z":"+00:00"})");
}

TEST(MysqlStatements, PreconditionsComeBeforeAnyConnection) {
    Script s;
    Value db = s.db("mysql://u:pw@127.0.0.1:1/db");
    EXPECT_EQ(s.error(s.db("  "), "exec"), "mysql.exec() requires a valid DSN");
    EXPECT_EQ(s.error(s.db(""), "begin"), "mysql.begin() requires a valid DSN");
    EXPECT_EQ(s.error(db, "all"), "mysql.all() requires query(sql) to be called first");
    Value q = s.call(db, "query", {S("SELECT 1")});
    EXPECT_EQ(s.error(s.call(q, "binds", {A({I(1)})}), "all"), "mysql.all() does not support binds()");
    EXPECT_EQ(s.error(s.call(q, "batch", {I(2)}), "one"), "mysql.one() does not support batch()");
    EXPECT_EQ(s.error(s.call(q, "workers", {I(2)}), "all"), "mysql.all() does not support workers()");
    EXPECT_EQ(s.error(q, "binds"), "mysql.binds() requires a 2D array argument");
    EXPECT_EQ(s.error(q, "binds", {I(5)}), "The mysql.binds() parameter must be a two-dimensional array");
    EXPECT_EQ(s.error(q, "nope"), "mysql has no method `nope`");
    // Builders leave their receiver as it was.
    Value other = s.call(q, "query", {S("SELECT 2")});
    EXPECT_EQ(value_to_string(s.call(q, "sql")), "SELECT 1");
    EXPECT_EQ(value_to_string(s.call(other, "sql")), "SELECT 2");
    Value ins = s.call(s.call(db, "query", {S("INSERT INTO t VALUES (?, ?)")}), "bind", {I(7)});
    Value rows = s.call(ins, "binds", {A({A({I(1)}), I(2)})});
    EXPECT_EQ(value_to_string(s.call(rows, "sql")),
              "INSERT INTO t VALUES (7, 1), (7, 2) /* binds: 2 rows, batch: 0, workers: 1 */");
    EXPECT_EQ(value_to_string(s.call(s.call(s.call(rows, "batch", {I(1)}), "workers", {I(10000)}), "sql")),
              "INSERT INTO t VALUES (7, 1) /* binds: 2 rows, batch: 1, workers: 4096 */");
    EXPECT_EQ(value_to_string(s.call(s.call(s.call(rows, "batch", {I(-3)}), "workers", {I(0)}), "sql")),
              "INSERT INTO t VALUES (7, 1), (7, 2) /* binds: 2 rows, batch: 0, workers: 1 */");
    EXPECT_EQ(value_to_string(s.call(s.call(rows, "query", {S("UPDATE t SET a = ? WHERE b = ?")}), "sql")),
              "UPDATE t SET a = 7 WHERE b = 1 /* binds: 2 rows, batch: 0, workers: 1 */");
    EXPECT_EQ(value_to_string(s.call(ins, "sql", {Value::boolean(false)})), "INSERT INTO t VALUES (?, ?)");
}

TEST(MysqlStatements, MessagesNeverShowThePassword) {
    Script s;
    const std::string pooled = s.run_error(s.db("mysql://app:hunter2@127.0.0.1:1/db"), "SELECT 1", "all");
    EXPECT_TRUE(pooled.starts_with("Create MySQL connection pool `mysql://app:***@127.0.0.1:1/db` failed: ")) << pooled;
    EXPECT_EQ(pooled.find("hunter2"), std::string::npos);
    EXPECT_EQ(s.run_error(s.db("no url"), "SELECT 1", "exec"),
              "Create MySQL connection pool `<invalid-dsn>` failed: invalid DSN: relative URL without a base");
}

TEST(MysqlStatements, TlsConnection) {
    const char* tls = std::getenv("QV_TEST_MYSQL_TLS_DSN");
    if (!tls || !*tls) GTEST_SKIP() << "QV_TEST_MYSQL_TLS_DSN is not set";
    Script s;
    Value row = s.run(s.db(tls), "SHOW SESSION STATUS LIKE 'Ssl_cipher'", "one");
    ASSERT_TRUE(row.is_object());
    const Value* cipher = row.as_object().map.find("Value");
    ASSERT_TRUE(cipher && cipher->is_string());
    EXPECT_FALSE(cipher->text().empty());
    // Verification against another CA fails.
    std::string wrong = std::string(tls);
    wrong = wrong.substr(0, wrong.find("ssl-ca=")) + "ssl-ca=/etc/ssl/certs/ca-certificates.crt";
    EXPECT_TRUE(s.run_error(s.db(wrong), "SELECT 1", "one").starts_with("Create MySQL connection pool `"));
}

TEST(MysqlTransactions, CopiesShareOneTransaction) {
    REQUIRE_SERVER();
    Script s;
    Value db = s.db();
    s.run(db, "DROP TABLE IF EXISTS tx_t", "exec");
    s.run(db, "CREATE TABLE tx_t (id INT AUTO_INCREMENT PRIMARY KEY, a INT)", "exec");
    const auto started = counter(&MysqlStats::transactions_started);
    const auto committed = counter(&MysqlStats::transactions_committed);
    Value tx = s.call(db, "begin");
    EXPECT_EQ(value_to_string(tx), "mysql transaction");
    EXPECT_EQ(value_to_string(s.call(tx, "status")), "active");
    EXPECT_EQ(s.error(tx, "exec"), "mysql transaction.exec() requires query(sql) to be called first");
    Value ins = s.call(s.call(tx, "query", {S("INSERT INTO tx_t (a) VALUES (?)")}), "bind", {I(5)});
    EXPECT_EQ(value_to_string(s.call(ins, "sql")), "INSERT INTO tx_t (a) VALUES (5)");
    EXPECT_EQ(s.json(s.call(ins, "exec")),
              R"({"total":1,"rows_affected":1,"last_insert_id":1,"batch_count":1,"batch_size":0,"workers":1})");
    // Uncommitted: another connection sees nothing yet.
    EXPECT_EQ(s.json(s.run(db, "SELECT COUNT(*) AS n FROM tx_t", "one")), R"({"n":0})");
    EXPECT_EQ(s.json(s.call(s.call(tx, "query", {S("SELECT a FROM tx_t")}), "all")), R"([{"a":5}])");
    EXPECT_TRUE(s.call(s.call(tx, "query", {S("SELECT a FROM tx_t WHERE a = 0")}), "one").is_empty());
    // A failing statement leaves the transaction active.
    std::string bad = s.error(s.call(tx, "query", {S("INSERT INTO nowhere VALUES (1)")}), "exec");
    EXPECT_TRUE(bad.starts_with("failed to execute the MySQL transaction statement: ")) << bad;
    EXPECT_TRUE(bad.ends_with("; sql=`INSERT INTO nowhere VALUES (1)` binds=0")) << bad;
    EXPECT_EQ(value_to_string(s.call(tx, "status")), "active");
    EXPECT_TRUE(s.call(tx, "commit").as_bool());
    EXPECT_EQ(value_to_string(s.call(ins, "status")), "committed");
    EXPECT_EQ(s.error(tx, "commit"), "mysql transaction.commit() requires an active transaction; current status: committed");
    EXPECT_EQ(s.error(ins, "exec"), "mysql transaction.exec() requires an active transaction; current status: committed");
    EXPECT_FALSE(s.call(tx, "close").as_bool());
    EXPECT_EQ(value_to_string(s.call(tx, "status")), "committed");
    EXPECT_EQ(s.json(s.run(db, "SELECT COUNT(*) AS n FROM tx_t", "one")), R"({"n":1})");
    EXPECT_EQ(counter(&MysqlStats::transactions_started), started + 1);
    EXPECT_EQ(counter(&MysqlStats::transactions_committed), committed + 1);
    EXPECT_EQ(s.error(tx, "savepoint"), "mysql transaction has no method `savepoint`");
}

TEST(MysqlTransactions, RollbackCloseAndDrop) {
    REQUIRE_SERVER();
    Script s;
    Value db = s.db();
    s.run(db, "DROP TABLE IF EXISTS tx_r", "exec");
    s.run(db, "CREATE TABLE tx_r (a INT)", "exec");
    const auto active = counter(&MysqlStats::transactions_active);
    const auto rolled_back = counter(&MysqlStats::transactions_rolled_back);
    const auto closed = counter(&MysqlStats::transactions_closed);
    {
        Value tx = s.call(db, "begin");
        s.call(s.call(tx, "query", {S("INSERT INTO tx_r VALUES (1)")}), "exec");
        EXPECT_TRUE(s.call(tx, "rollback").as_bool());
        EXPECT_EQ(value_to_string(s.call(tx, "status")), "rolled_back");
        EXPECT_FALSE(s.call(tx, "close").as_bool());
    }
    {
        Value tx = s.call(db, "begin");
        s.call(s.call(tx, "query", {S("INSERT INTO tx_r VALUES (2)")}), "exec");
        EXPECT_TRUE(s.call(tx, "close").as_bool());
        EXPECT_EQ(value_to_string(s.call(tx, "status")), "closed");
        EXPECT_EQ(s.error(tx, "rollback"), "mysql transaction.rollback() requires an active transaction; current status: closed");
    }
    {
        // Dropped while active: its connection closes and the server rolls it back.
        Value tx = s.call(db, "begin");
        s.call(s.call(tx, "query", {S("INSERT INTO tx_r VALUES (3)")}), "exec");
    }
    EXPECT_EQ(counter(&MysqlStats::transactions_rolled_back), rolled_back + 2);
    EXPECT_EQ(counter(&MysqlStats::transactions_closed), closed + 1);
    EXPECT_EQ(counter(&MysqlStats::transactions_active), active + 1);  // the dropped one stays counted
    mysql_stats().transactions_active.fetch_sub(1);
    for (int i = 0; i < 50; ++i) {
        if (value_to_json(s.run(db, "SELECT COUNT(*) AS n FROM tx_r", "one")) == R"({"n":0})") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(s.json(s.run(db, "SELECT COUNT(*) AS n FROM tx_r", "one")), R"({"n":0})");
}

TEST(MysqlTransactions, ASecondOperationMeanwhileFailsAtOnce) {
    REQUIRE_SERVER();
    Script s;
    Value tx = s.call(s.db(), "begin");
    std::shared_ptr<MysqlTransactionState> state = tx.payload<MysqlTransactionValue>().state;
    std::thread slow([state] {
        Script other;
        Value mine = mysql_transaction_value(state);
        other.call(other.call(mine, "query", {S("SELECT SLEEP(1) AS s")}), "one");
    });
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (!state->slot) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(s.error(s.call(tx, "query", {S("SELECT 1")}), "all"),
              "mysql transaction.all() is already in use; the same transaction cannot be reused concurrently");
    EXPECT_EQ(s.error(tx, "close"),
              "mysql transaction.close() is executing other operations and cannot close the same transaction concurrently.");
    EXPECT_EQ(value_to_string(s.call(tx, "status")), "active");
    slow.join();
    EXPECT_TRUE(s.call(tx, "close").as_bool());
}

TEST(MysqlBatches, InsertWideningAndRowByRow) {
    REQUIRE_SERVER();
    Script s;
    Value db = s.db();
    s.run(db, "DROP TABLE IF EXISTS batch_t", "exec");
    s.run(db, "CREATE TABLE batch_t (id INT AUTO_INCREMENT PRIMARY KEY, a INT, b VARCHAR(10))", "exec");
    Value ins = s.call(db, "query", {S("INSERT INTO batch_t (a, b) VALUES (?, ?)")});
    Value rows = s.call(ins, "binds", {A({A({I(1), S("x")}), A({I(2), S("y")}), A({I(3), S("z")})})});
    EXPECT_EQ(s.json(s.call(rows, "exec")),
              R"({"total":3,"rows_affected":3,"last_insert_id":1,"batch_count":1,"batch_size":0,"workers":1})");
    // Batches of 2 and 1 rows on two connections; which ends first decides the largest id (5 or 6).
    Value two = s.call(s.call(s.call(rows, "batch", {I(2)}), "workers", {I(4)}), "exec");
    std::string shown = s.json(two);
    EXPECT_TRUE(shown == R"({"total":3,"rows_affected":3,"last_insert_id":6,"batch_count":2,"batch_size":2,"workers":4})" ||
                shown == R"({"total":3,"rows_affected":3,"last_insert_id":5,"batch_count":2,"batch_size":2,"workers":4})")
        << shown;
    // Leading binds are repeated in every row.
    Value lead = s.call(s.call(s.call(db, "query", {S("INSERT INTO batch_t (a, b) VALUES (?, ?)")}), "bind", {I(7)}),
                        "binds", {A({S("p"), S("q")})});
    EXPECT_EQ(s.json(s.call(lead, "exec"))
                  .find(R"("total":2)"), 1u);
    EXPECT_EQ(s.json(s.run(db, "SELECT COUNT(*) AS n, SUM(a) AS s FROM batch_t WHERE a = 7", "one")), R"({"n":2,"s":"14"})");
    // Any other statement runs row by row, one batch per row.
    Value upd = s.call(s.call(s.call(db, "query", {S("UPDATE batch_t SET b = ? WHERE a = ?")}), "binds",
                              {A({A({S("one"), I(1)}), A({S("two"), I(2)}), A({S("three"), I(3)})})}),
                       "workers", {I(2)});
    EXPECT_EQ(s.json(s.call(upd, "exec")),
              R"({"total":3,"rows_affected":6,"last_insert_id":0,"batch_count":3,"batch_size":0,"workers":2})");
    EXPECT_EQ(s.json(s.run(db, "SELECT COUNT(*) AS n FROM batch_t WHERE b = 'three'", "one")), R"({"n":2})");
    EXPECT_EQ(s.error(s.call(ins, "binds", {A({A({I(1), S("x"), I(3)})})}), "exec"),
              "mysql.exec() INSERT batch parameter count mismatch: SQL expects 2, but the row contains 3");
    std::string failed = s.error(s.call(s.call(db, "query", {S("INSERT INTO nowhere VALUES (?)")}), "binds", {A({I(1)})}), "exec");
    EXPECT_TRUE(failed.starts_with("Failed to execute MySQL INSERT batch statement: ")) << failed;
    std::string row_failed =
        s.error(s.call(s.call(db, "query", {S("UPDATE nowhere SET a = ?")}), "binds", {A({I(1)})}), "exec");
    EXPECT_TRUE(row_failed.starts_with("Failed to execute MySQL batch statement: ")) << row_failed;
    std::string unreachable =
        s.error(s.call(s.call(s.db("mysql://u:pw@127.0.0.1:1/db"), "query", {S("UPDATE t SET a = ?")}), "binds", {A({I(1)})}), "exec");
    EXPECT_TRUE(unreachable.starts_with("Failed to create MySQL connection pool: ")) << unreachable;
    EXPECT_TRUE(unreachable.ends_with("; sql=`UPDATE t SET a = ?` binds=0 bind_rows=1 batch=0 workers=1")) << unreachable;
}

// --- cases with settings of their own, each in a child process ------------

TEST(MysqlChild, PoolLimitEvicts) {
    if (!test::in_runtime_child()) GTEST_SKIP();
    Script s;
    const std::string a = server_dsn(), b = server_dsn() + "?charset=utf8mb4";
    s.run(s.db(a), "SELECT 1", "one");
    s.run(s.db(b), "SELECT 1", "one");
    EXPECT_EQ(counter(&MysqlStats::evicted), 1u);
    EXPECT_EQ(counter(&MysqlStats::misses), 2u);
    s.run(s.db(b), "SELECT 1", "one");
    EXPECT_EQ(counter(&MysqlStats::hits), 1u);
    s.run(s.db(a), "SELECT 1", "one");
    EXPECT_EQ(counter(&MysqlStats::misses), 3u);
    EXPECT_EQ(counter(&MysqlStats::created), 3u);
    EXPECT_EQ(mysql_pool_table_stats().entries, 1u);
    EXPECT_TRUE(mysql_pool_table_stats().started);
}

TEST(MysqlChild, IdleEntriesAreSweptOnTheNextAcquisition) {
    if (!test::in_runtime_child()) GTEST_SKIP();
    Script s;
    s.run(s.db(server_dsn()), "SELECT 1", "one");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    s.run(s.db(server_dsn() + "?charset=utf8mb4"), "SELECT 1", "one");
    EXPECT_EQ(counter(&MysqlStats::evicted), 1u);
}

TEST(MysqlChild, PoolingOff) {
    if (!test::in_runtime_child()) GTEST_SKIP();
    Script s;
    Value db = s.db();
    s.run(db, "SELECT 1", "one");
    s.run(db, "SELECT 1", "all");
    Value tx = s.call(db, "begin");
    EXPECT_TRUE(s.call(tx, "commit").as_bool());
    EXPECT_EQ(counter(&MysqlStats::bypassed), 3u);
    EXPECT_FALSE(mysql_pool_table_stats().started);
    const std::string down = s.run_error(s.db("mysql://app:hunter2@127.0.0.1:1/db"), "SELECT 1", "all");
    EXPECT_TRUE(down.starts_with("Failed to connect to MySQL `mysql://app:***@127.0.0.1:1/db`: ")) << down;
    const std::string tx_down = s.error(s.db("mysql://app:hunter2@127.0.0.1:1/db"), "begin");
    EXPECT_TRUE(tx_down.starts_with("Create MySQL transaction connection `mysql://app:***@127.0.0.1:1/db` failed: "))
        << tx_down;
    EXPECT_EQ(counter(&MysqlStats::build_failed), 1u);
}

TEST(MysqlChild, TimeLimitAndSlowLines) {
    if (!test::in_runtime_child()) GTEST_SKIP();
    Script s;
    Value db = s.db();
    EXPECT_EQ(s.run_error(db, "SELECT SLEEP(3)", "one"), "Asynchronous I/O task execution exceeded 700 milliseconds");
    // A transaction whose operation was cut off has lost its connection: it fails.
    Value tx = s.call(db, "begin");
    const auto active = counter(&MysqlStats::transactions_active);
    EXPECT_EQ(s.error(s.call(tx, "query", {S("SELECT SLEEP(3)")}), "all"),
              "Asynchronous I/O task execution exceeded 700 milliseconds");
    EXPECT_EQ(value_to_string(s.call(tx, "status")), "failed");
    EXPECT_EQ(counter(&MysqlStats::transactions_active), active - 1);
    EXPECT_FALSE(s.call(tx, "close").as_bool());
    // The pool still serves after a cut-off call.
    EXPECT_EQ(value_to_json(s.run(db, "SELECT 1 AS x", "one")), R"({"x":1})");
    EXPECT_GE(counter(&MysqlStats::slow_calls), 3u);
}

TEST(MysqlChild, SettingsErrorFromEveryCall) {
    if (!test::in_runtime_child()) GTEST_SKIP();
    Script s;
    const char* message = "QV_MYSQL_POOL_MIN_CONNECTIONS cannot be greater than QV_MYSQL_POOL_MAX_CONNECTIONS";
    Value db = s.db("mysql://u@127.0.0.1:1/db");
    EXPECT_EQ(s.run_error(db, "SELECT 1", "all"), message);
    EXPECT_EQ(s.run_error(db, "SELECT 1", "exec"), message);
    EXPECT_EQ(s.error(db, "begin"), message);
    EXPECT_EQ(mysql_config().error(), message);
}

TEST(MysqlSettings, EachInAProcessOfItsOwn) {
    using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
    test::expect_child_passes("MysqlChild.SettingsErrorFromEveryCall", Env{{"QV_MYSQL_POOL_MIN_CONNECTIONS", "9"}});
    if (server_dsn().empty()) GTEST_SKIP() << "QV_TEST_MYSQL_DSN is not set";
    test::expect_child_passes("MysqlChild.PoolLimitEvicts", Env{{"QV_MYSQL_POOL_LIMIT", "1"}});
    test::expect_child_passes("MysqlChild.IdleEntriesAreSweptOnTheNextAcquisition",
                              Env{{"QV_MYSQL_POOL_IDLE_TTL_MS", "1000"}});
    test::expect_child_passes("MysqlChild.PoolingOff", Env{{"QV_MYSQL_POOL", " Off "}});
    const test::ChildOutput slow = test::run_test_in_child(
        "MysqlChild.TimeLimitAndSlowLines", Env{{"QV_MYSQL_QUERY_TIMEOUT_MS", "700"}, {"QV_MYSQL_SLOW_MS", "1"}});
    EXPECT_EQ(slow.status, 0) << slow.out << slow.err;
    EXPECT_NE(slow.err.find("QV slow MySQL call: mysql.one() takes "), std::string::npos) << slow.err;
    EXPECT_NE(slow.err.find(" milliseconds; binds=0 bind_rows=0 batch=0 workers=1\n"), std::string::npos) << slow.err;
    EXPECT_NE(slow.err.find("QV slow MySQL transaction call: mysql transaction.all() takes "), std::string::npos)
        << slow.err;
}

}  // namespace
}  // namespace qv
