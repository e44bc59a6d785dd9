/*
 * Tests two ways of handing work to another thread: an executor that runs tasks on the thread
 * owning a GLib main context, and a worker with a thread of its own. In the executor tests the
 * test's thread owns the context, and tasks run only while it iterates that context, so a test
 * must keep iterating as long as another thread waits for a result. Variables touched by tasks are
 * mostly plain, because one thread runs the tasks and the test reads the results after waiting or
 * joining.
 */
#include "app/shell/main_thread.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/shell/invocation_worker.h"

#if defined(__SANITIZE_THREAD__)
// GLib hands sources between threads under its own futex locks, which the
// thread sanitizer cannot see; what GLib allocates and frees is GLib's.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libglib-2.0.so.0\n"; }
#endif

namespace qv {
namespace {

// A context owned by the test's thread, iterated until `done` holds.
class OwnedContext {
public:
    // Acquiring makes the constructing thread the context's owner, so the object has to be built,
    // iterated and destroyed on the same thread.
    OwnedContext() : context_(g_main_context_new()) { g_main_context_acquire(context_); }
    ~OwnedContext() {
        // Ownership is given up while the reference still keeps the context alive.
        g_main_context_release(context_);
        g_main_context_unref(context_);
    }
    GMainContext* get() const { return context_; }
    template <class Done>
    void run_until(Done done) {
        // A lost task ends the wait after 20 seconds, and the checks that follow fail instead of
        // the test hanging. The iteration does not block, so `done` is asked again after each
        // pass.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(context_, FALSE);
    }

private:
    GMainContext* context_;
};

TEST(MainThreadExecutor, TasksFromManyThreadsRunOnTheOwnerInTheOrderEachPosted) {
    OwnedContext context;
    MainThreadExecutor executor(context.get());
    const auto owner = std::this_thread::get_id();
    // One list per posting thread: the order is promised within a thread, not between threads. The
    // lists need no lock as long as all tasks run on the owner.
    std::vector<std::vector<int>> seen(4);
    std::atomic<int> ran{0};
    bool wrong_thread = false;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i)
                executor.post([&, t, i] {
                    wrong_thread |= std::this_thread::get_id() != owner;
                    seen[t].push_back(i);
                    ++ran;
                });
        });
    // Four threads with 500 tasks each.
    context.run_until([&] { return ran == 2000; });
    for (auto& poster : posters) poster.join();
    EXPECT_FALSE(wrong_thread);
    for (const auto& list : seen) {
        ASSERT_EQ(list.size(), 500u);
        for (int i = 0; i < 500; ++i) EXPECT_EQ(list[i], i);
    }
}

TEST(MainThreadExecutor, PostingOnTheOwnerNeverRunsInsideTheCall) {
    OwnedContext context;
    MainThreadExecutor executor(context.get());
    std::vector<int> order;
    // If the inner post ran its task at once, 2 would be pushed before 1.
    executor.post([&] {
        executor.post([&] { order.push_back(2); });
        order.push_back(1);
    });
    context.run_until([&] { return order.size() == 2; });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(MainThreadExecutor, WaitingGivesTheResultOrTheExceptionAndRunsAtOnceOnTheOwner) {
    OwnedContext context;
    MainThreadExecutor executor(context.get());
    EXPECT_EQ(executor.run_and_wait([] { return 7; }), 7);  // on the owner: no loop needed

    std::atomic<int> finished{0};
    int value = 0;
    std::string thrown;
    std::thread caller([&] {
        // The task gives 42 only if it finds itself on the owner's thread, so the value shows
        // where it ran as well as that it came back.
        value = executor.run_and_wait([&] { return executor.on_main_thread() ? 42 : -1; });
        try {
            executor.run_and_wait([]() -> int { throw std::runtime_error("refused"); });
        } catch (const std::runtime_error& error) {
            thrown = error.what();
        }
        ++finished;
    });
    // The loop must run before the join: the caller is blocked until the owner runs its tasks, and
    // joining first would leave both threads waiting.
    context.run_until([&] { return finished == 1; });
    caller.join();
    EXPECT_EQ(value, 42);
    EXPECT_EQ(thrown, "refused");
}

TEST(MainThreadExecutor, AfterCloseTasksAreDroppedAndWaitersReleased) {
    OwnedContext context;
    MainThreadExecutor executor(context.get());
    bool ran = false;
    // Posted before the close but never iterated, so it is still pending when the executor closes.
    executor.post([&] { ran = true; });
    executor.close();
    bool released = false;
    std::thread caller([&] {
        try {
            // A task that will not run breaks its promise, which reaches the waiter as
            // std::future_error instead of leaving it blocked.
            executor.run_and_wait([] { return 1; });
        } catch (const std::future_error&) {
            released = true;
        }
    });
    caller.join();
    while (g_main_context_iteration(context.get(), FALSE)) {
    }  // any stray task had its chance to run
    EXPECT_FALSE(ran);
    EXPECT_TRUE(released);
}

TEST(InvocationWorker, RunsTasksInOrderOffTheCallersThreadAndRefusesAfterStop) {
    std::vector<int> order;
    std::atomic<bool> off_thread{true};
    std::promise<void> done;
    const auto caller = std::this_thread::get_id();
    InvocationWorker worker("qv-test-worker");
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(worker.submit([&, i] {
            off_thread = off_thread && std::this_thread::get_id() != caller;
            order.push_back(i);
            // Tasks run in order, so the last one can signal that all 100 are through. Only then
            // does the test read `order`, which has no lock.
            if (i == 99) done.set_value();
        }));
    done.get_future().wait();
    worker.stop();
    EXPECT_FALSE(worker.submit([] {}));
    EXPECT_TRUE(off_thread);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
}  // namespace qv
