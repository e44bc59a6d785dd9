// The WebAssembly runner across threads: each thread has its own instances
// and its handles reach nothing on another; a shared worker's timeout flag
// and an epoch tick stop an endless guest on that worker only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "extensions/wasm/wasm_call.h"
#include "extensions/wasm/wasm_engine.h"
#include "extensions/wasm/wasm_instance.h"
#include "wasm_runner_test_support.h"
#include "wasm_test_support.h"

namespace qv {
namespace {

using wasm_test::ModuleParts;
using wasm_test::module_text;
using wasm_test::runner_of;
using wasm_test::wasm_bytes;
using wasm_test::wasm_package;
using wasm_test::wait_for;

TEST(WasmRunnerThreads, AHandleReachesNothingOnAnotherThread) {
    auto runner = runner_of(wasm_package(wasm_bytes(module_text(wasm_test::things_module()))));
    ASSERT_TRUE(runner);
    const auto poke = [&](const Value& thing) {
        std::vector<Value> args = {thing};
        auto r = wasm_runner_call(*runner, 20, "Thing.poke", "int", args, &thing.as_extension_object());
        return r ? value_to_string(r.value()) : r.error();
    };
    Value thing;
    std::thread([&] {
        auto made = wasm_runner_call(*runner, 2, "g", "Thing", {});
        ASSERT_TRUE(made) << made.error();
        thing = made.value();
        EXPECT_EQ(poke(thing), "1");
    }).join();
    std::thread([&] {
        const std::string gone = "extension object `Thing` handle 1 is no longer valid";
        EXPECT_EQ(poke(thing), gone);  // no instance here yet
        EXPECT_EQ(value_to_string(wasm_runner_call(*runner, 1, "f", "int", {}).value()), "1");
        EXPECT_EQ(poke(thing), gone);  // this thread's instance is another
    }).join();
}

// A worker of a shared service: its instance, its flag and its last call's outcome.
struct Worker {
    std::shared_ptr<WasmTimeoutFlag> flag = std::make_shared<WasmTimeoutFlag>();
    std::unique_ptr<WasmInstance> instance;
    std::thread thread;
    std::atomic<bool> done{false};
    std::string outcome;
    bool timed_out = false;
    std::uint64_t calls = 0;  // the number of the running call, as the service gives it

    void run(const WasmRunner& runner, std::uint32_t call_id) {
        done = false;
        flag->running = ++calls;
        thread = std::thread([this, &runner, call_id] {
            auto r = wasm_invoke_call(*instance, runner, call_id, "spin", ValueBinary{7, 0, 0, 0, 0});
            outcome = r ? "returned" : r.error().text;
            timed_out = !r && r.error().timed_out;
            done = true;
        });
    }
};

TEST(WasmRunnerThreads, ATimeoutStopsTheEndlessCallOfItsOwnWorkerOnly) {
    // Call 1 loops for ever; any other answers at once.
    ModuleParts parts;
    parts.call = "(if (i32.eq (local.get $id) (i32.const 1)) (then (loop $again (br $again)))) (call $int (i64.const 5))";
    auto runner = runner_of(wasm_package(wasm_bytes(module_text(parts)), ",\"runtime\":{\"mode\":\"shared\"}"), 0, "/",
                            true);
    ASSERT_TRUE(runner);
    Worker workers[2];
    for (Worker& w : workers) {
        auto made = wasm_runner_instantiate(*runner, w.flag);
        ASSERT_TRUE(made) << made.error();
        w.instance = std::move(made.value());
        w.run(*runner, 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // What the shared service does when worker 0's call overruns its limit.
    workers[0].flag->interrupted = workers[0].calls;
    runner->engine->increment_epoch();
    ASSERT_TRUE(wait_for(workers[0].done, std::chrono::seconds(10)));
    EXPECT_EQ(workers[0].outcome, "Extension `t` call `spin` was interrupted by a shared-worker timeout");
    EXPECT_TRUE(workers[0].timed_out);
    EXPECT_FALSE(workers[0].flag->is_set());
    workers[0].thread.join();
    // The tick reached worker 1 as well, whose call goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(workers[1].done);
    // The interrupted instance takes its next call with its flag cleared.
    workers[1].flag->interrupted = workers[1].calls + 1;  // names a call it is not running
    runner->engine->increment_epoch();
    workers[0].run(*runner, 2);
    workers[0].thread.join();
    EXPECT_EQ(workers[0].outcome, "returned");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(workers[1].done);
    workers[1].flag->interrupted = workers[1].calls;
    runner->engine->increment_epoch();
    ASSERT_TRUE(wait_for(workers[1].done, std::chrono::seconds(10)));
    EXPECT_TRUE(workers[1].timed_out);
    workers[1].thread.join();
}

}  // namespace
}  // namespace qv
