// The asynchronous I/O runtime and the blocking pool: waiting on operations,
// time limits, refusals, counters and the settings they start with.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.h"
#include "runtime/io_runtime.h"
#include "runtime_child.h"

namespace qv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Ends with `value` after `delay`, on a timer of the runtime's context.
IoOperation<int> after(std::chrono::milliseconds delay, Result<int> value) {
    // Captures the delay and the result by value, since the operation runs after this function has
    // returned.
    return [delay, value](IoContext& context, const std::shared_ptr<IoCancellation>&, IoDone<int> done) {
        // The handler holds the timer too: as a plain local it would be destroyed on return, which
        // cancels the wait and ends the operation early.
        auto timer = std::make_shared<asio::steady_timer>(context, delay);
        timer->async_wait([timer, value, done](const boost::system::error_code&) { done(value); });
    };
}

// The counters belong to the whole process and other tests move them too, so tests compare with
// this snapshot. The reference stands first because the later members are initialised through it.
struct CounterDelta {
    IoCounters& c = io_counters();
    std::uint64_t completed = c.completed, failed = c.failed, timeouts = c.timeouts, active = c.active;
};

TEST(IoRuntime, BlockOnWaitsForTheOperation) {
    CounterDelta before;
    auto ok = io_block_on(after(20ms, 42));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok.value(), 42);
    // A failure comes back as the result of the wait with its text unchanged, and counts as failed
    // rather than completed.
    auto failed = io_block_on(after(1ms, fail("refused by the peer")));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "refused by the peer");
    EXPECT_EQ(io_counters().completed - before.completed, 1u);
    EXPECT_EQ(io_counters().failed - before.failed, 1u);
    // Nothing is left active once both waits have returned.
    EXPECT_EQ(io_counters().active.load(), before.active);
}

TEST(IoRuntime, TimeLimitCancelsTheOperation) {
    CounterDelta before;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    IoOperation<int> never = [cancelled](IoContext&, const std::shared_ptr<IoCancellation>& cancel, IoDone<int> done) {
        // Ends only when cancelled, and then too late to count.
        cancel->on_cancel([cancelled, done] {
            // The flag shows that the time limit reached the operation, rather than the waiter
            // just giving up on it.
            cancelled->store(true);
            done(fail("cancelled"));
        });
    };
    auto late = io_block_on(with_io_timeout(30ms, never));
    ASSERT_FALSE(late.ok());
    // The text is that of the time limit: the operation's own "cancelled" does not replace it.
    EXPECT_EQ(late.error(), "Asynchronous I/O task execution exceeded 30 milliseconds");
    EXPECT_TRUE(cancelled->load());
    EXPECT_EQ(io_counters().timeouts - before.timeouts, 1u);
    // A timeout counts as a failure as well, but once: the late `done` adds nothing.
    EXPECT_EQ(io_counters().failed - before.failed, 1u);

    auto in_time = io_block_on(with_io_timeout(5000ms, after(10ms, 7)));
    ASSERT_TRUE(in_time.ok()) << in_time.error();
    EXPECT_EQ(in_time.value(), 7);
    // A limit too large to reach is no limit.
    auto unbounded = io_block_on(with_io_timeout(std::chrono::milliseconds::max(), after(1ms, 8)));
    ASSERT_TRUE(unbounded.ok());
    EXPECT_EQ(unbounded.value(), 8);
    // Still the one timeout from above, so neither of the two limits that were kept has counted.
    EXPECT_EQ(io_counters().timeouts - before.timeouts, 1u);
}

TEST(IoRuntime, WorkersMayNotWaitSynchronously) {
    // An operation whose handler, on a "qv-io" worker, tries to wait itself.
    IoOperation<std::string> nested = [](IoContext& context, const std::shared_ptr<IoCancellation>&,
                                         IoDone<std::string> done) {
        // Posting puts the wait inside a handler of the loop, whichever thread started the
        // operation.
        asio::post(context, [done] {
            auto inner = io_block_on(after(1ms, 1));
            // The refusal is handed on as an ordinary string, so the outer wait succeeds and its
            // value carries the text.
            done(inner ? std::string("waited") : inner.error());
        });
    };
    auto outcome = io_block_on(nested);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value(),
              "The current thread is already inside an asynchronous I/O runner and cannot synchronously wait for QV "
              "I/O tasks");
}

TEST(IoRuntime, SpawnedOperationsCountUntilTheyEnd) {
    CounterDelta before;
    auto ended = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 3; ++i) {
        // Nothing waits for a spawned operation, so it shares ownership of the counter instead of
        // referring to a local.
        IoOperation<int> op = [ended](IoContext& context, const std::shared_ptr<IoCancellation>&, IoDone<int> done) {
            auto timer = std::make_shared<asio::steady_timer>(context, 5ms);
            timer->async_wait([timer, ended, done](const boost::system::error_code&) {
                done(1);
                ended->fetch_add(1);
            });
        };
        ASSERT_TRUE(io_spawn(op).ok());
    }
    // Polls for up to 30 seconds, 3000 times 10 ms, so a slow machine does not fail the test.
    for (int i = 0; i < 3000 && ended->load() < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ended->load(), 3);
    // The handlers having run does not show that the runtime has counted them, so the counter gets
    // a wait of its own.
    for (int i = 0; i < 3000 && io_counters().completed - before.completed < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(io_counters().completed - before.completed, 3u);
}

TEST(IoRuntime, EachLoopIsOneThreadAndOperationsTakeTheLoopsInTurn) {
    auto runtime = io_runtime_get();
    ASSERT_TRUE(runtime.ok());
    const std::uint64_t workers = io_runtime_config(*runtime.value()).workers;
    // Each operation's two steps, on the loop it was given: where they ran.
    struct Steps {
        IoContext* loop;
        std::thread::id first, second;
    };
    std::vector<Steps> runs;
    // Twice round the loops: with 4 workers, 8 operations, so each loop should come up twice and
    // its thread can be compared.
    for (std::uint64_t i = 0; i < 2 * workers; ++i) {
        IoOperation<Steps> op = [](IoContext& context, const std::shared_ptr<IoCancellation>&, IoDone<Steps> done) {
            asio::post(context, [&context, done] {
                const std::thread::id first = std::this_thread::get_id();
                // The second step is a separate handler. If several threads ran one loop, it could
                // land on another thread than the first.
                asio::post(context, [&context, done, first] { done(Steps{&context, first, std::this_thread::get_id()}); });
            });
        };
        auto steps = io_block_on(op);
        ASSERT_TRUE(steps.ok()) << steps.error();
        runs.push_back(steps.value());
    }
    std::map<IoContext*, std::thread::id> thread_of;
    std::set<std::thread::id> threads;
    for (const Steps& s : runs) {
        EXPECT_EQ(s.first, s.second);
        // `emplace` leaves an existing entry alone, so the first visit to a loop records its
        // thread and a later one compares with it.
        EXPECT_EQ(thread_of.emplace(s.loop, s.first).first->second, s.first);
        threads.insert(s.first);
    }
    // As many loops as workers shows that none was passed over; as many threads below shows that
    // no thread serves two loops.
    EXPECT_EQ(thread_of.size(), workers);
    EXPECT_EQ(threads.size(), workers);
}

// Runs a blocking job and the context that receives its result to the end.
template <class T>
Result<T> run_on_pool(std::function<Result<T>()> job, std::chrono::milliseconds limit) {
    asio::io_context context;
    std::optional<Result<T>> result;
    // The callback refers to locals, which is sound because the function stays in its loop until
    // the result is there. It runs on this thread, inside `run_one`.
    blocking_pool_run<T>(std::move(job), limit, context, [&](Result<T> r) { result.emplace(std::move(r)); });
    while (!result) context.run_one();
    return std::move(*result);
}

TEST(BlockingPool, RunsJobsAndReportsTheirFailures) {
    auto seven = run_on_pool<int>([] { return Result<int>(7); }, 60000ms);
    ASSERT_TRUE(seven.ok());
    EXPECT_EQ(seven.value(), 7);
    auto refused = run_on_pool<int>([]() -> Result<int> { return fail("no such page"); }, 60000ms);
    EXPECT_EQ(refused.error(), "no such page");
    // An exception does not leave the pool: it becomes an error with its text after a fixed
    // prefix.
    auto thrown = run_on_pool<int>([]() -> Result<int> { throw std::runtime_error("boom"); }, 60000ms);
    EXPECT_EQ(thrown.error(), "I/O blocking task panic: boom");
    auto pool = blocking_pool_get();
    ASSERT_TRUE(pool.ok());
    // Neither the failure nor the exception has shut the pool down.
    EXPECT_FALSE(blocking_pool_state(*pool.value()).shutdown.load());
}

TEST(BlockingPool, ALateJobKeepsItsThreadAndIsCountedWhenItReturns) {
    auto pool = blocking_pool_get();
    ASSERT_TRUE(pool.ok());
    BlockingPoolState& state = blocking_pool_state(*pool.value());
    // The pool is shared with the other tests, so its counters are compared by difference.
    const std::uint64_t completed = state.completed, timeouts = state.timeouts;
    // The job outlives the wait for it, so it shares ownership of the flag.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto late = run_on_pool<int>(
        [release] {
            while (!release->load()) std::this_thread::sleep_for(1ms);
            return Result<int>(1);
        },
        50ms);
    EXPECT_EQ(late.error(), "I/O blocking task execution exceeds 50 milliseconds");
    EXPECT_EQ(state.timeouts - timeouts, 1u);
    // The caller has its timeout, but the job still occupies a thread until it is released.
    EXPECT_GE(state.running.load(), 1u);
    release->store(true);
    for (int i = 0; i < 3000 && state.completed == completed; ++i) std::this_thread::sleep_for(10ms);
    // The same job is now in both counters: a timeout when the limit passed, and completed when it
    // returned.
    EXPECT_EQ(state.completed - completed, 1u);
}

TEST(IoRuntimeChild, QueueOfOneRefusesTheThirdJob) {
    // The settings have to be in the environment before the pool is created, so the test of the
    // same name in IoRuntime starts this one in a process of its own.
    if (!test::in_runtime_child()) GTEST_SKIP() << "runs in a child process";
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    asio::io_context context;
    std::vector<Result<int>> results;
    // Callbacks run on this thread through `run_one`, so the vector needs no lock.
    auto record = [&](Result<int> r) { results.push_back(std::move(r)); };
    auto hold = [release, started] {
        started->store(true);
        while (!release->load()) std::this_thread::sleep_for(1ms);
        return Result<int>(1);
    };
    // The wait for `started` after this matters: until the job leaves the queue it fills the one
    // place, and the second job would be refused instead of the third.
    blocking_pool_run<int>(hold, 10000ms, context, record);
    while (!started->load()) std::this_thread::sleep_for(1ms);
    blocking_pool_run<int>([] { return Result<int>(2); }, 10000ms, context, record);  // queued
    blocking_pool_run<int>([] { return Result<int>(3); }, 10000ms, context, record);  // refused
    while (results.empty()) context.run_one();
    // The refusal arrives first, since the other two jobs cannot end before `release` is set.
    ASSERT_FALSE(results[0].ok());
    EXPECT_EQ(results[0].error(), "The I/O blocking task queue is full (limit: 1)");
    BlockingPoolState& state = blocking_pool_state(*blocking_pool_get().value());
    EXPECT_EQ(state.rejected.load(), 1u);
    // The refused job took no place: the second job is still the one waiting.
    EXPECT_EQ(state.queued.load(), 1u);
    release->store(true);
    while (results.size() < 3) context.run_one();
    // With one worker the held job ends before the queued one starts, so the order of the results
    // is fixed.
    EXPECT_EQ(results[1].value(), 1);
    EXPECT_EQ(results[2].value(), 2);
}

TEST(IoRuntime, QueueOfOneRefusesTheThirdJob) {
    // One worker and one place in the queue: the first job runs, the second waits, and the third
    // finds no room.
    test::expect_child_passes("IoRuntimeChild.QueueOfOneRefusesTheThirdJob",
                              {{"QV_IO_BLOCKING_QUEUE", "1"}, {"QV_IO_BLOCKING_WORKERS", "1"}});
}

TEST(IoRuntimeChild, InvalidSettingsRefuseEveryOperation) {
    if (!test::in_runtime_child()) GTEST_SKIP() << "runs in a child process";
    const std::string message = "QV_IO_WORKERS must be an integer between 1 and 64";
    // The second attempt runs with the variable corrected and must still get the first error. A
    // refused attempt counts as rejected: 1, then 2, from 0 in the new process.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto refused = io_block_on(after(1ms, 1));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), message);
        EXPECT_EQ(io_counters().rejected.load(), static_cast<std::uint64_t>(attempt));
        // Correcting the variable later changes nothing: creation is never retried.
        ::setenv("QV_IO_WORKERS", "2", 1);
    }
    EXPECT_EQ(io_spawn(after(1ms, 1)).error(), message);
    // The time limit falls back to 30 s; the blocking pool reads the variables itself.
    ::setenv("QV_IO_WORKERS", "0", 1);
    // The child starts with QV_IO_TIMEOUT_MS at 1500, yet the limit is 30 s: one invalid setting
    // makes all of them fall back.
    EXPECT_EQ(io_default_timeout(), 30s);
    // The variable had to be made invalid again for this: the loop left it at 2, a value within
    // the range.
    EXPECT_EQ(blocking_pool_get().error(), message);
}

TEST(IoRuntime, InvalidSettingsRefuseEveryOperation) {
    test::expect_child_passes("IoRuntimeChild.InvalidSettingsRefuseEveryOperation",
                              {{"QV_IO_WORKERS", "0"}, {"QV_IO_TIMEOUT_MS", "1500"}});
}

TEST(IoRuntimeChild, DefaultTimeoutFollowsTheSetting) {
    if (!test::in_runtime_child()) GTEST_SKIP() << "runs in a child process";
    EXPECT_EQ(io_default_timeout(), 1500ms);
    auto config = io_settings_current();
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->timeout_ms, 1500u);
    // The child sets just the time limit, so this and the next value are defaults.
    EXPECT_EQ(config->blocking_queue, 256u);
    EXPECT_EQ(config->shutdown_timeout_ms, 1000u);
    // Before the runtime exists each question reads the environment anew.
    ::setenv("QV_IO_TIMEOUT_MS", "0", 1);
    EXPECT_EQ(io_default_timeout(), 30s);
    // The two questions treat a bad value differently: the time limit falls back, while the
    // settings report the error.
    EXPECT_EQ(io_settings_current().error(), "QV_IO_TIMEOUT_MS must be an integer no less than 1");
    ::setenv("QV_IO_TIMEOUT_MS", "2500", 1);
    // Creating the runtime fixes the settings, here at 2500, and changes to the environment after
    // this no longer count.
    ASSERT_TRUE(io_runtime_get().ok());
    ::setenv("QV_IO_TIMEOUT_MS", "1", 1);
    EXPECT_EQ(io_default_timeout(), 2500ms);  // the runtime keeps what it read
}

TEST(IoRuntime, DefaultTimeoutFollowsTheSetting) {
    test::expect_child_passes("IoRuntimeChild.DefaultTimeoutFollowsTheSetting", {{"QV_IO_TIMEOUT_MS", "1500"}});
}

}  // namespace
}  // namespace qv
