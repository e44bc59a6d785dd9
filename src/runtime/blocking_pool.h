// The blocking pool: "qv-blocking-{n}" threads with a bounded job queue, on
// which asynchronous code (the web server above all) runs synchronous work
// and awaits its result under a time limit without blocking its own threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "lang/result.h"
#include "runtime/io_runtime.h"

namespace qv {

struct BlockingPoolState {
    std::atomic<std::uint64_t> queued{0};     // jobs in the queue
    std::atomic<std::uint64_t> running{0};    // jobs executing
    std::atomic<std::uint64_t> completed{0};  // jobs that returned
    std::atomic<std::uint64_t> rejected{0};   // submissions refused
    std::atomic<std::uint64_t> timeouts{0};   // waits that ran out
    std::atomic<bool> shutdown{false};        // nothing shuts the pool down
};

class BlockingPool;
// Made on first use from its own reading of the I/O settings; its creation
// error is kept and returned ever after.
Result<BlockingPool*> blocking_pool_get();
BlockingPoolState& blocking_pool_state(BlockingPool& pool);
const IoRuntimeConfig& blocking_pool_config(const BlockingPool& pool);
// Null until the pool has been made.
const IoRuntimeConfig* blocking_pool_config_if_created();
const BlockingPoolState* blocking_pool_state_if_created();

using BlockingJobResult = Result<IoPayload>;
// Queues `job` without waiting and, on `context`, hands `done` the job's
// result, or an error when it is refused, fails, or outlasts `limit` (the
// job then keeps its thread until it returns; its late result is dropped).
// A job that fails with an exception gives "I/O blocking task panic: {}".
// `timed_out`, when given, is called on `context` once the limit passed
// first (to stop the job). `kind`, when not 0, names what the job does (a
// route): while long jobs fill most of the pool, a job of a kind whose last
// runs were short is run ahead of them on the threads kept for such jobs.
void blocking_pool_run_erased(std::function<BlockingJobResult()> job, std::chrono::milliseconds limit,
                              IoContext& context, std::function<void(BlockingJobResult)> done,
                              std::function<void()> timed_out = {}, std::uint64_t kind = 0);

template <class T>
void blocking_pool_run(std::function<Result<T>()> job, std::chrono::milliseconds limit, IoContext& context,
                       std::function<void(Result<T>)> done, std::function<void()> timed_out = {},
                       std::uint64_t kind = 0) {
    blocking_pool_run_erased(
        [job = std::move(job)]() -> BlockingJobResult {
            Result<T> result = job();
            if (!result) return fail(std::move(result).error());
            return IoPayload(std::make_shared<T>(std::move(result.value())));
        },
        limit, context,
        [done = std::move(done)](BlockingJobResult result) { done(io_detail::typed<T>(std::move(result))); },
        std::move(timed_out), kind);
}

}  // namespace qv
