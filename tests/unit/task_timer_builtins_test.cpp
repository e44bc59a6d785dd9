// The refusals of the task and timer built-ins and of Task methods, and the
// shared task handle behind every Task value.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "compile_support.h"
#include "runtime/event_loop.h"
#include "runtime/task_handle.h"
#include "runtime/background_entries.h"
#include "vm/vm.h"

namespace qv {
namespace {

// The message of the error that ends the program; empty when it ran through.
std::string error_of(std::string_view source, bool in_web_request = false) {
    // Compiles the source and runs it on a fresh Vm, so nothing a program starts or defines
    // reaches the next row.
    Ref<Chunk> chunk = compile_test_source(source);
    Vm vm;
    // Only its address is used. The shared pointer owns a plain int and points at the marker, so
    // web_request is non-null without a real response object. It must not be dereferenced, as no
    // WebResponseControl lives there.
    static int marker = 0;
    if (in_web_request)
        vm.web_request = std::shared_ptr<WebResponseControl>(std::make_shared<int>(0),
                                                             reinterpret_cast<WebResponseControl*>(&marker));
    auto ran = vm.run_main(*chunk);
    return ran ? std::string() : ran.error().message;
}

TEST(TaskBuiltins, Refusals) {
    struct Case {
        const char* source;
        const char* message;
    };
    // Messages are compared whole. Array items are counted from 0, so the text in [task(f),
    // task(f), "x"] is item 2, while task arguments are counted from 1. The value type is itself a
    // Fn yet is refused, so the kind named in a message does not tell whether a function is
    // accepted.
    const Case cases[] = {
        {"task()", "task() requires a function parameter"},
        {"task(type)", "task() first argument must be a QV function, got Fn"},
        {"task(5)", "task() first argument must be a QV function, got Int"},
        // Arguments are copied first, counted from 1 after the function.
        {"task(5, QV)", "Task argument 1 cannot be snapshotted: Task snapshots do not support values of type `QV`"},
        {"task(fn(a, b) { return a }, 1, Math)",
         "Task argument 2 cannot be snapshotted: Task snapshots do not support values of type `Math`"},
        {"fn make() {\n let m = Math\n return fn() { return m }\n}\ntask(make())",
         "Task closure capture value cannot be snapshotted: Task snapshots do not support values of type `Math`"},
        {"let q = QV\ntask(fn() { return q })",
         "task global variable `q` cannot be snapshotted: Task snapshots do not support values of type `QV`"},
        // Functions are no plain data: a task cannot call another top-level function.
        {"fn helper() { return 1 }\ntask(fn() { return helper() })",
         "task global variable `helper` cannot be snapshotted: Task snapshots do not support values of type `Fn`"},
        {"task_all()", "task_all() requires a Task array parameter"},
        {"task_all(5)", "task_all() argument must be an array, got Int"},
        {"let f = fn() { return 1 }\ntask_all([task(f), task(f), \"x\"])",
         "task_all() item at index 2 must be a Task, got String"},
        {"task_race()", "task_race() requires a Task array parameter"},
        {"task_race({})", "task_race() argument must be an array, got Object"},
        {"task_race([task(fn() { return 1 }), 1])", "task_race() item at index 1 must be a Task, got Int"},
        {"task(fn() { return 1 }).on_done()", "Task.on_done() requires a function parameter"},
        {"task(fn() { return 1 }).on_done(5)", "Task.on_done() argument must be a QV function, got Int"},
        {"task(fn() { return 1 }).on_done(type)", "Task.on_done() argument must be a QV function, got Fn"},
        {"set_timeout()", "set_timeout() requires a function parameter"},
        {"set_interval(5, 10)", "set_interval() first argument must be a QV function, got Int"},
        {"set_timeout(type, 10)", "set_timeout() first argument must be a QV function, got Fn"},
    };
    // The source is printed on failure, which identifies the row.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.source), c.message) << c.source;
}

TEST(TaskBuiltins, RefusedInAWebRequest) {
    struct Case {
        const char* source;
        const char* message;
    };
    // The empty arrays show that the refusal does not depend on there being a task to wait for. An
    // empty message stands for a program that must run to its end.
    const Case cases[] = {
        {"task_all([])", "task_all() cannot wait for background tasks in the context of a web request"},
        {"task_race([])", "task_race() cannot wait for a background task in the context of a web request"},
        {"task(fn() { return 1 }).await()",
         "Task.await() cannot wait for a background task in the context of a web request"},
        {"task(fn() { return 1 }).on_done(fn() {})",
         "Task.on_done() cannot register a callback in the web request context"},
        {"set_timeout(fn() {}, 1)", "set_timeout() cannot create a timer in the context of a web request"},
        {"set_interval(fn() {}, 1)", "set_interval() cannot create a timer in the context of a web request"},
        // Starting a task, polling it and asking for a finished result are allowed.
        {"let t = task(fn() { return 1 })\nt.done()\nt.result()", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.source, true), c.message) << c.source;
}

TEST(TaskBuiltins, FunctionNumberBeyondTheChunk) {
    Vm vm;
    Ref<Chunk> chunk = chunk_new();
    // The function value is built by hand with a number the new chunk does not have. It must be
    // refused with an error before it is used to look up a function.
    std::vector<Value> args{Value::local_function(99)};
    auto started = builtin_task(vm, *chunk, args, 4);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, "task() function number 99 does not exist");
    // The 4 passed to builtin_task comes back in the error, which ties the message to the calling
    // instruction.
    EXPECT_EQ(started.error().instruction_index, 4u);
}

TEST(TaskBuiltins, CompletionCallbacksPerVmAreLimited) {
    // A task that is still running keeps every registration pending.
    Ref<Chunk> chunk = compile_test_source(
        "let t = task(fn() { sleep(300); return 1 })\n"
        "for 1024 { t.on_done(fn(r, e, s) {}) }\n"
        "t.on_done(fn(r, e, s) {})\n");
    // The loop makes 1024 registrations, which still pass, and the one after it is refused. The Vm
    // is kept in a variable because its callbacks are examined and run after the error.
    Vm vm;
    auto ran = vm.run_main(*chunk);
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().message, "The number of task completion callbacks exceeds 1024");
    // The refused registration leaves the earlier ones in place.
    EXPECT_EQ(vm.events.task_done_callbacks.size(), 1024u);
    // The callbacks still run once the task has finished.
    testing::internal::CaptureStderr();
    // Runs on the same Vm although its program ended in an error. Standard error is captured
    // around the loop, so anything printed while the callbacks run fails the test.
    run_event_loop(vm);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(vm.events.task_done_callbacks.empty());
}

TEST(TaskHandle, SubscriptionsAreBoundedAndPostedOnce) {
    TaskHandle handle;
    auto channel = std::make_shared<IdChannel>(2048);
    std::vector<AliveFlag> flags;
    for (std::uint64_t id = 0; id < kTaskSubscriptionLimit; ++id) {
        // The result has two layers: an error means the subscription was refused, and a success
        // without a flag means the task had already finished. The flag is kept because storing
        // false in it withdraws the subscription.
        auto subscribed = task_handle_subscribe(handle, id, channel);
        ASSERT_TRUE(subscribed.ok());
        ASSERT_TRUE(subscribed.value().has_value());
        flags.push_back(*subscribed.value());
    }
    // The handle now holds 1024 subscriptions, so one more is refused while none is withdrawn.
    auto over = task_handle_subscribe(handle, 5000, channel);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "Task completion subscriptions exceed the limit of 1024");
    // Withdrawn subscriptions make room, and are not posted.
    flags[0]->store(false);
    flags[1]->store(false);
    // Two of the 1024 are withdrawn, so a new one fits without an explicit removal.
    ASSERT_TRUE(task_handle_subscribe(handle, 7000, channel).ok());

    EXPECT_FALSE(task_handle_is_done(handle));
    // Asking before the end gives a null outcome and does not block.
    EXPECT_EQ(task_handle_try_outcome(handle), nullptr);
    // The other thread may finish the task before or after the wait below begins; the wait must
    // return the same outcome either way.
    std::thread finisher([&] { task_handle_finish(handle, TaskOutcome::failed("gone")); });
    SharedTaskOutcome outcome = task_handle_wait(handle);
    // After the join task_handle_finish has returned, so the channel can be counted without racing
    // against its posts.
    finisher.join();
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ(outcome->message, "gone");
    // 1024 - 2 + 1 = 1023: the withdrawn ids 0 and 1 are missing and 7000 is added. The size is
    // read before try_recv takes an id out.
    EXPECT_EQ(channel->size(), kTaskSubscriptionLimit - 2 + 1);
    EXPECT_EQ(channel->try_recv(), std::optional<std::uint64_t>(2));  // in order of registration

    // Finished: nothing is registered any more.
    auto late = task_handle_subscribe(handle, 1, channel);
    ASSERT_TRUE(late.ok());
    // No flag means no post will come, so a caller has to take the outcome from the handle itself.
    EXPECT_FALSE(late.value().has_value());
    // A receiver that is gone just drops the post.
    TaskHandle other;
    {
        // The inner block drops the test's own reference to the channel before the task finishes.
        auto gone = std::make_shared<IdChannel>(1);
        ASSERT_TRUE(task_handle_subscribe(other, 3, gone).ok());
    }
    task_handle_finish(other, TaskOutcome::failed("x"));
    EXPECT_TRUE(task_handle_is_done(other));
}

}  // namespace
}  // namespace qv
