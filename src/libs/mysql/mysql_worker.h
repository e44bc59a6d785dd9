// MySQL calls run through the I/O bridge under the query time limit; a call
// cut off by the limit has its connections' I/O broken. The concurrent tasks
// of a batch run on threads of their own ("qv-mysql", made as needed, ending
// after a minute unused), since the client library blocks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lang/result.h"
#include "libs/mysql/mysql_connection.h"
#include "runtime/io_runtime.h"

namespace qv {

// Runs `job` on a MySQL worker thread; never waits for a free one.
void mysql_worker_submit(std::function<void()> job);

// The job's text when it throws, for messages.
std::string mysql_exception_text(std::exception_ptr e);

struct MysqlCallOutcome {
    bool timed_out = false;
};

// Runs `job` to its end through the I/O bridge under a limit of `limit_ms`;
// errors of the bridge and the limit come back as they are. The job runs on
// the calling thread, which waits for it anyway: when the limit runs out, the
// runtime's timer breaks the I/O of the connections the job has entered in
// its scope, so the job returns at once and the call answers with the limit's
// message. (Handing the job to another thread would only add two thread
// switches to every statement.)
template <class T>
Result<T> mysql_block_on(std::uint64_t limit_ms, std::function<Result<T>(MysqlCancelScope&)> job,
                         MysqlCallOutcome* outcome = nullptr) {
    auto scope = std::make_shared<MysqlCancelScope>();
    IoOperation<T> operation = [job = std::move(job), scope](IoContext&, const std::shared_ptr<IoCancellation>& cancel,
                                                             IoDone<T> done) {
        cancel->on_cancel([scope] { scope->cancel(); });
        Result<T> result = fail(std::string("MySQL call ended without a result"));
        try {
            result = job(*scope);
        } catch (...) {
            result = fail("MySQL call failed: " + mysql_exception_text(std::current_exception()));
        }
        done(std::move(result));
    };
    const auto limit = std::chrono::milliseconds(
        limit_ms > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()) ? std::chrono::milliseconds::max().count()
                                                                                         : static_cast<std::int64_t>(limit_ms));
    Result<T> result = io_block_on<T>(with_io_timeout<T>(limit, std::move(operation)));
    if (outcome) outcome->timed_out = !result && scope->cancelled();
    return result;
}

}  // namespace qv
