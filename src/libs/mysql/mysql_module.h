// The `mysql` module: immutable statement builders (Mysql values) whose
// executing methods run on the MySQL workers, and the transactions they open.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lang/value.h"
#include "libs/mysql/mysql_connection.h"
#include "libs/mysql/mysql_pool.h"
#include "vm/vm.h"

namespace qv {

class Registry;

void register_mysql(Registry& r);

struct MysqlBuilder final : ServicePayload {
    MysqlBuilder() noexcept : ServicePayload(true) {}
    std::string dsn;
    std::string sql;
    std::vector<Value> binds;
    std::vector<std::vector<Value>> bind_rows;
    std::uint64_t batch = 0;
    std::uint64_t workers = 1;

    Ref<ServicePayload> clone() const override;
    bool equals(const ServicePayload& other) const override;
    void held_parts(HeldParts& out) const override;
    void drop_held() noexcept override;
};

enum class MysqlTransactionStatus : std::uint8_t { Active, Committed, RolledBack, Closed, Failed };
std::string_view mysql_transaction_status_name(MysqlTransactionStatus s);

// One open transaction, shared by every copy of its MysqlTransaction value
// and by the operation running on it.
struct MysqlTransactionState {
    std::mutex mutex;
    // The connection with its transaction begun; empty while an operation
    // has it, and after the transaction ended.
    std::optional<MysqlLease> slot;
    MysqlTransactionStatus status = MysqlTransactionStatus::Active;
    ~MysqlTransactionState();
};

struct MysqlTransactionValue final : ServicePayload {
    MysqlTransactionValue() noexcept : ServicePayload(true) {}
    std::string sql;
    std::vector<Value> binds;
    std::shared_ptr<MysqlTransactionState> state;

    Ref<ServicePayload> clone() const override;
    bool equals(const ServicePayload& other) const override;
    void held_parts(HeldParts& out) const override;
    void drop_held() noexcept override;
};

// Workers clamped to 1..4096.
std::uint64_t mysql_workers_clamped(std::uint64_t workers);
std::vector<MysqlParam> mysql_bind_values(const std::vector<Value>& values);

// What error messages tell of the statement; plain data, so that it can go
// to the worker threads (Values stay on their script's thread).
struct MysqlCallContext {
    std::string sql;
    std::size_t binds = 0;
    std::size_t bind_rows = 0;
    std::uint64_t batch = 0;
    std::uint64_t workers = 1;  // clamped
};
MysqlCallContext mysql_call_context(const MysqlBuilder& b);
// "{lead}: {error}; sql=`{}` binds={} bind_rows={} batch={} workers={}".
std::string mysql_error_context(const MysqlCallContext& c, std::string_view lead, std::string_view error);

// A connection for one call: from the DSN's shared pool, or (pooling off)
// one of its own, closed when the lease ends.
Result<MysqlLease> mysql_call_connection(const std::string& dsn, MysqlCancelScope& scope, const MysqlCallContext& c,
                                         std::string_view lead);
// The result object of exec.
Value mysql_exec_result(std::uint64_t total, std::uint64_t rows_affected, std::uint64_t last_insert_id,
                        std::uint64_t batch_count, std::uint64_t batch_size, std::uint64_t workers);

// `begin`: opens the transaction on a worker.
Result<std::shared_ptr<MysqlTransactionState>> mysql_transaction_open(const std::string& dsn, MysqlCancelScope& scope);
Value mysql_transaction_value(std::shared_ptr<MysqlTransactionState> state);

// Batch exec: one plan, run on a temporary pool of its own.
struct MysqlBatchResult {
    std::uint64_t total = 0, rows_affected = 0, last_insert_id = 0, batch_count = 0;
};
Result<MysqlBatchResult> mysql_pool_exec(const std::string& dsn, const MysqlCallContext& c,
                                         std::vector<std::vector<MysqlParam>> rows, MysqlCancelScope& scope);
// The rows of a batch: `binds` then each row's values.
std::vector<std::vector<MysqlParam>> mysql_exec_rows(const MysqlBuilder& b);

CallResult mysql_method(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                        std::vector<Value>& args, std::uint64_t pc);
CallResult mysql_transaction_method(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                                    std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_mysql(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);

}  // namespace qv
