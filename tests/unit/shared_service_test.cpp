// The shared service of a WebAssembly extension under many caller threads:
// its limits at and past their edges, calls in turn over the workers, an
// endless call stopped by its time limit while other calls complete, calls
// given up in their queue that never run, objects routed to their home
// worker, handles of a rebuilt instance, and shut-down with calls queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "extensions/manager/extension_loader.h"
#include "extensions/shared_service/shared_calls.h"
#include "extensions/shared_service/shared_service.h"
#include "vm/extension_manager.h"
#include "wasm_runner_test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Every call counts itself in `$hits`. hits (1) answers the count; spin (2)
// loops for ever; wait_ms (3) waits that many milliseconds of real time and
// answers the count; make (4) a new Thing. Thing: poke (20) answers the
// module's own id of the receiver, dispose (21), me (22) the receiver.
const std::string kPoolModuleText = R"((module
 (import "wasi_snapshot_preview1" "clock_time_get" (func $clock (param i32 i64 i32) (result i32)))
 (memory (export "memory") 1)
 (global $hits (mut i64) (i64.const 0))
 (global $objects (mut i64) (i64.const 0))
 (data (i32.const 400) "\00\09\00\00\00\00\00\00\00\00\07\00\00\00\00\00\00\00\00\00\00\00\05\00\00\00Thing")
 (func $packed (param $ptr i32) (param $len i32) (result i64)
   (i64.or (i64.shl (i64.extend_i32_u (local.get $ptr)) (i64.const 32)) (i64.extend_i32_u (local.get $len))))
 (func $int (param $v i64) (result i64)
   (i32.store8 (i32.const 64) (i32.const 0)) (i32.store8 (i32.const 65) (i32.const 3))
   (i64.store (i32.const 66) (local.get $v)) (call $packed (i32.const 64) (i32.const 10)))
 (func $null (result i64)
   (i32.store8 (i32.const 80) (i32.const 0)) (i32.store8 (i32.const 81) (i32.const 1))
   (call $packed (i32.const 80) (i32.const 2)))
 (func $thing (param $id i64) (result i64)
   (i64.store (i32.const 414) (local.get $id)) (call $packed (i32.const 400) (i32.const 31)))
 (func $now (result i64)
   (drop (call $clock (i32.const 1) (i64.const 1) (i32.const 128))) (i64.load (i32.const 128)))
 (func (export "qvs_alloc") (param $len i32) (result i32) (i32.const 4096))
 (func (export "qvs_free") (param $ptr i32) (param $len i32))
 (func (export "qvs_call") (param $id i32) (param $ptr i32) (param $len i32) (result i64) (local $until i64)
   (global.set $hits (i64.add (global.get $hits) (i64.const 1)))
   (if (i32.eq (local.get $id) (i32.const 1)) (then (return (call $int (global.get $hits)))))
   (if (i32.eq (local.get $id) (i32.const 2)) (then (loop $again (br $again))))
   (if (i32.eq (local.get $id) (i32.const 3)) (then
     (local.set $until (i64.add (call $now) (i64.mul (i64.load (i32.add (local.get $ptr) (i32.const 6)))
                                                      (i64.const 1000000))))
     (loop $wait (br_if $wait (i64.lt_u (call $now) (local.get $until))))
     (return (call $int (global.get $hits)))))
   (if (i32.eq (local.get $id) (i32.const 4)) (then
     (global.set $objects (i64.add (global.get $objects) (i64.const 1)))
     (return (call $thing (global.get $objects)))))
   (if (i32.eq (local.get $id) (i32.const 20))
     (then (return (call $int (i64.load (i32.add (local.get $ptr) (i32.const 18)))))))
   (if (i32.eq (local.get $id) (i32.const 22))
     (then (return (call $thing (i64.load (i32.add (local.get $ptr) (i32.const 18)))))))
   (call $null))
 INIT)
)";

// A qvs_init that waits 400 ms.
const std::string kSlowInit =
    R"((func (export "qvs_init") (param i32 i32) (result i64) (local $until i64)
   (local.set $until (i64.add (call $now) (i64.const 400000000)))
   (loop $wait (br_if $wait (i64.lt_u (call $now) (local.get $until))))
   (call $null)))";

std::string pool_module(const std::string& init = "") {
    std::string text = kPoolModuleText;
    return text.replace(text.find("INIT"), 4, init);
}

const std::string kPoolBindings =
    R"({"api_version":1,"functions":[{"name":"hits","id":1,"returns":"int"},{"name":"spin","id":2,"returns":"null"},)"
    R"({"name":"wait_ms","id":3,"params":[{"name":"ms","type":"int"}],"returns":"int"},)"
    R"({"name":"make","id":4,"returns":"Thing"}],)"
    R"("objects":[{"name":"Thing","type_id":7,"methods":[{"name":"poke","id":20,"returns":"int"},)"
    R"({"name":"dispose","id":21,"returns":"null","lifecycle":"dispose"},{"name":"me","id":22,"returns":"Thing"}]}]})";

std::string pool_runtime(const std::string& fields) {
    return ",\"runtime\":{\"mode\":\"shared\"" + (fields.empty() ? "" : "," + fields) + "}";
}

// A started service of the pool module with the runtime fields given.
class Pool {
public:
    explicit Pool(const std::string& runtime_fields, const std::string& init = "") {
        package_ = wasm_test::wasm_package(wasm_test::wasm_bytes(pool_module(init)), pool_runtime(runtime_fields),
                                           kPoolBindings);
        auto runner = wasm_test::runner_of(package_, 0, "/", true);
        EXPECT_TRUE(runner);
        auto started = SharedExtensionService::start(runner);
        EXPECT_TRUE(started) << (started ? "" : started.error());
        if (started) service_ = started.value();
    }
    SharedExtensionService& service() { return *service_; }

    Result<Value> call(const std::string& name, std::vector<Value> args = {}) {
        for (const BindingFunction& f : package_.bindings.functions)
            if (f.name == name) return shared_call_function(*service_, site(f.id, f.name, f.params, f.returns), args);
        return fail("no function " + name);
    }
    std::string shown(const std::string& name, std::vector<Value> args = {}) { return text(call(name, std::move(args))); }

    Result<Value> method(const Value& thing, const std::string& name) {
        for (const BindingMethod& m : package_.bindings.objects[0].methods)
            if (m.name == name)
                return shared_call_method(*service_, site(m.id, "Thing." + m.name, m.params, m.returns),
                                          thing.as_extension_object(), m.lifecycle == BindingLifecycle::Dispose, {});
        return fail("no method " + name);
    }
    std::string shown_method(const Value& thing, const std::string& name) { return text(method(thing, name)); }

    static std::string text(const Result<Value>& r) { return r ? value_to_string(r.value()) : r.error(); }

private:
    SharedCallSite site(std::uint32_t id, const std::string& call, const std::vector<BindingParam>& params,
                        const std::string& returns) {
        std::lock_guard lock(names_lock_);
        names_.push_back(std::make_unique<std::string>(call));
        return SharedCallSite{id, *names_.back(), &params, returns, "/"};
    }
    ExtensionPackage package_;
    std::shared_ptr<SharedExtensionService> service_;
    std::mutex names_lock_;
    std::vector<std::unique_ptr<std::string>> names_;
};

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The names of this process's threads that begin with `prefix`.
std::multiset<std::string> threads_named(const std::string& prefix) {
    std::multiset<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) names.insert(name);
    }
    return names;
}

TEST(SharedService, ItsWorkersStartWithTheServiceAndEndWithIt) {
    auto pool = std::make_unique<Pool>("\"workers\":4");
    const std::multiset<std::string> named{"qv-ext-t-0", "qv-ext-t-1", "qv-ext-t-2", "qv-ext-t-3"};
    EXPECT_TRUE(eventually([&] { return threads_named("qv-ext-t-") == named; }));
    pool.reset();
    EXPECT_TRUE(threads_named("qv-ext-t-").empty());
}

TEST(SharedService, PlainCallsGoToTheWorkersInTurn) {
    Pool pool("\"workers\":3");
    // Each instance counts its own calls: 1, 1, 1, 2, 2, 2, ...
    std::vector<std::string> seen;
    for (int i = 0; i < 7; ++i) seen.push_back(pool.shown("hits"));
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "1", "1", "2", "2", "2", "3"}));
    EXPECT_EQ(pool.service().figures(0).ran.load(), 3u);
    EXPECT_EQ(pool.service().figures(2).ran.load(), 2u);
}

TEST(SharedService, ManyCallerThreadsShareTheWorkersEvenly) {
    Pool pool("\"workers\":4,\"queue_limit\":64,\"max_inflight_calls\":64");
    constexpr int kThreads = 16, kCalls = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i)
                if (!pool.call("hits")) ++failures;
        });
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(pool.service().inflight(), 0u);
    EXPECT_EQ(pool.service().queued(), 0u);
    // 640 calls, 160 on each worker: the next four calls each see 161.
    std::set<std::string> next;
    for (int w = 0; w < 4; ++w) next.insert(pool.shown("hits"));
    EXPECT_EQ(next, (std::set<std::string>{"161"}));
}

TEST(SharedService, TheLimitsHoldAtTheirEdges) {
    struct Case {
        const char* runtime;
        int running, queued;  // calls placed first: running on worker 0, then waiting behind them
        const char* refusal;
    } cases[] = {
        {"\"max_inflight_calls\":1", 1, 0,
         "extension `t` shared call `hits` exceeds inflight limit max_inflight_calls=1"},
        {"\"queue_limit\":1", 1, 1, "extension `t` shared call `hits` waiting queue is full, queue_limit=1"},
        {"\"queue_limit\":2,\"workers\":2", 2, 2,
         "extension `t` shared call `hits` waiting queue is full, queue_limit=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runtime);
        Pool pool(c.runtime);
        std::vector<std::thread> placed;
        std::atomic<int> ok{0};
        SharedExtensionService& service = pool.service();
        const auto total = [&](auto of_worker) {
            std::uint64_t sum = 0;
            for (std::uint32_t w = 0; w < service.workers(); ++w) sum += of_worker(w);
            return sum;
        };
        const auto ran = [&] { return total([&](std::uint32_t w) { return service.figures(w).ran.load(); }); };
        const auto waiting = [&] { return total([&](std::uint32_t w) { return service.queue_length(w); }); };
        for (int i = 0; i < c.running + c.queued; ++i) {
            placed.emplace_back([&] { ok += pool.call("wait_ms", {Value::integer(300)}).ok(); });
            if (i < c.running) {
                ASSERT_TRUE(eventually([&] { return ran() == unsigned(i + 1); }));
            }
        }
        ASSERT_TRUE(eventually([&] { return waiting() == unsigned(c.queued); }));
        EXPECT_EQ(service.queued(), unsigned(c.queued));
        EXPECT_EQ(pool.shown("hits"), c.refusal);
        for (std::thread& t : placed) t.join();
        EXPECT_EQ(ok, c.running + c.queued);
        // Below the edge again, a call is accepted.
        EXPECT_TRUE(pool.call("hits").ok());
    }
}

TEST(SharedService, AnEndlessCallStopsAtItsTimeLimitWhileOtherCallsComplete) {
    Pool pool("\"workers\":2,\"call_timeout_ms\":200");
    Value thing = pool.call("make").value();  // on worker 0
    ASSERT_TRUE(pool.call("hits"));           // worker 1: the next plain call goes to worker 0
    std::string spun;
    std::thread spinner([&] { spun = pool.shown("spin"); });
    // Worker 1 keeps answering while worker 0 spins.
    ASSERT_TRUE(eventually([&] { return pool.service().figures(0).ran == 2; }));  // make, then spin
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        auto r = pool.call("hits");  // every other call waits behind the spin
        answered += r.ok();
        if (i % 2 == 0) {
            EXPECT_TRUE(r.ok()) << r.error();  // worker 1
        }
    }
    spinner.join();
    EXPECT_EQ(spun, "extension `t` shared call `spin` waited over 200ms for a result; worker 0 was interrupted");
    EXPECT_GE(answered, 10);
    // Worker 0 has a fresh instance: its object is gone, its count starts again.
    ASSERT_TRUE(eventually([&] { return pool.service().routes().size() == 0; }));
    EXPECT_EQ(pool.shown_method(thing, "poke"), "extension `t` shared object `Thing` handle 1 is no longer valid");
    // The fresh instance numbers its objects from 1 again: the old handle
    // still reaches none of them.
    Value fresh[2] = {pool.call("make").value(), pool.call("make").value()};
    for (const Value& f : fresh) EXPECT_EQ(pool.shown_method(f, "poke"), "1");
    EXPECT_EQ(pool.shown_method(thing, "poke"), "extension `t` shared object `Thing` handle 1 is no longer valid");
    const SharedWorkerFigures& figures = pool.service().figures(0);
    EXPECT_EQ(figures.interrupted.load(), 1u);
    EXPECT_EQ(figures.rebuilt.load(), 1u);
}

TEST(SharedService, ACallGivenUpInItsQueueNeverRuns) {
    // The worker's instance takes 400 ms to initialise; calls queued
    // meanwhile outwait their 100 ms.
    Pool pool("\"call_timeout_ms\":100,\"queue_limit\":8,\"max_inflight_calls\":8", kSlowInit);
    constexpr int kCallers = 4;
    std::vector<std::thread> callers;
    std::vector<std::string> outcomes(kCallers);
    for (int i = 0; i < kCallers; ++i) callers.emplace_back([&, i] { outcomes[i] = pool.shown("hits"); });
    for (std::thread& t : callers) t.join();
    for (const std::string& outcome : outcomes)
        EXPECT_EQ(outcome, "extension `t` shared call `hits` waited over 100ms for a result; worker 0 was interrupted");
    EXPECT_EQ(pool.service().queued(), 0u);  // given up, they no longer count
    const SharedWorkerFigures& figures = pool.service().figures(0);
    ASSERT_TRUE(eventually([&] { return figures.skipped == unsigned(kCallers); }));
    // None of them ran: this call is the instance's first.
    EXPECT_EQ(pool.shown("hits"), "1");
    EXPECT_EQ(figures.ran.load(), 1u);
    EXPECT_EQ(figures.interrupted.load(), 0u);
}

TEST(SharedService, ObjectsLiveOnTheWorkerThatMadeThem) {
    Pool pool("\"workers\":2,\"max_objects\":3,\"max_worker_objects\":2");
    Value a = pool.call("make").value();  // worker 0, module id 1
    Value b = pool.call("make").value();  // worker 1, module id 1
    EXPECT_EQ(a.as_extension_object().object_id, 1u);
    EXPECT_EQ(b.as_extension_object().object_id, 2u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pool.shown_method(a, "poke"), "1");
        EXPECT_EQ(pool.shown_method(b, "poke"), "1");
    }
    // A method answering its receiver gives back the handle the script has.
    Value again = pool.method(a, "me").value();
    EXPECT_EQ(again.as_extension_object().object_id, 1u);
    EXPECT_EQ(pool.service().routes().size(), 2u);
    Value c = pool.call("make").value();  // worker 0 again: its second object
    EXPECT_EQ(c.as_extension_object().object_id, 3u);
    EXPECT_EQ(pool.shown("make"), "extension `t` shared service exceeds object limit max_objects=3");
    EXPECT_EQ(pool.shown_method(a, "dispose"), "null");
    EXPECT_EQ(pool.shown_method(a, "poke"), "extension `t` shared object `Thing` handle 1 is no longer valid");
    EXPECT_EQ(pool.shown("make"), "ext_object:Thing");  // room again after the dispose
    EXPECT_EQ(pool.shown("make"), "extension `t` shared service exceeds object limit max_objects=3");
    // A handle whose type id differs from its route's.
    Value forged = Value::extension_object(make_ref<ExtensionObjectHandle>(
        b.as_extension_object().type_name, 0, 8, b.as_extension_object().object_id));
    EXPECT_EQ(pool.shown_method(forged, "poke"), "extension `t` shared object handle 2 has type ID mismatch: expected 7, got 8");
}

// A module may give a disposed object's id to its next object at once,
// before the dispose's caller has removed the route: that object gets a
// host id of its own, which the removal leaves alone.
TEST(SharedService, AnIdReusedWhileItsDisposeIsUnderWayGetsANewHandle) {
    SharedObjectRoutes routes("t", 1, 8, 8);
    const ExtensionObjectHandle made(StringObject::make("Thing"), 0, 7, 1);
    const auto host_id = [&] { return routes.route(0, 5, made).value().as_extension_object().object_id; };
    EXPECT_EQ(host_id(), 1u);
    EXPECT_EQ(host_id(), 1u);  // the same object again
    routes.detach(1);          // its dispose runs
    EXPECT_EQ(host_id(), 2u);  // the module's next object, under the same id
    routes.remove(1);          // the dispose succeeded
    EXPECT_EQ(host_id(), 2u);
    EXPECT_FALSE(routes.find(1));
    EXPECT_EQ(routes.size(), 1u);
    routes.detach(2);
    routes.reattach(2);        // a dispose that failed
    EXPECT_EQ(host_id(), 2u);
    routes.forget_instance(0, 5);
    EXPECT_EQ(routes.size(), 0u);
    EXPECT_EQ(routes.worker_objects(0), 0u);
}

TEST(SharedService, TheWorkerLimitCountsPerWorker) {
    Pool pool("\"workers\":2,\"max_worker_objects\":1");
    EXPECT_EQ(pool.shown("make"), "ext_object:Thing");
    EXPECT_EQ(pool.shown("make"), "ext_object:Thing");
    EXPECT_EQ(pool.shown("make"), "extension `t` shared worker 0 exceeds object limit max_worker_objects=1");
}

TEST(SharedService, AWorkerThatFailedToStartAnswersWithItsFailure) {
    // qvs_init traps: each worker stays up and answers with its failure.
    wasm_test::ModuleParts parts;
    parts.extra = " (func (export \"qvs_init\") (param i32 i32) (result i64) (unreachable))";
    auto package = wasm_test::wasm_package(wasm_test::wasm_bytes(wasm_test::module_text(parts)),
                                           pool_runtime("\"workers\":2"));
    auto runner = wasm_test::runner_of(package, 0, "/", true);
    ASSERT_TRUE(runner);
    auto service = SharedExtensionService::start(runner);
    ASSERT_TRUE(service);
    for (std::uint32_t w = 0; w < 2; ++w) {
        auto r = (*service)->submit({w, 0, ""}, 1, "f", "int", ValueBinary{7, 0, 0, 0, 0});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind("extension `t` shared worker " + std::to_string(w) +
                                      " failed to initialize: Extension `t` call `qvs_init` failed to initialize the "
                                      "shared worker: ",
                                  0),
                  0u)
            << r.error();
    }
    EXPECT_EQ((*service)->worker_at(2).error(), "extension `t` shared worker 2 does not exist");
}

TEST(SharedService, ShutdownFinishesQueuedCallsAndRefusesLaterOnes) {
    Pool pool("\"queue_limit\":4,\"call_timeout_ms\":5000");
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] { ok += pool.call("wait_ms", {Value::integer(150)}).ok(); });
    }
    // One runs, three wait in the queue.
    ASSERT_TRUE(eventually([&] { return pool.service().figures(0).ran == 1 && pool.service().queue_length(0) == 3; }));
    pool.service().shutdown();
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(ok, 4);
    EXPECT_EQ(pool.shown("hits"), "extension `t` shared service is shut down");
    pool.service().shutdown();  // no further effect
    EXPECT_EQ(pool.shown("hits"), "extension `t` shared service is shut down");
}

// Machines of their own on many threads, as the request machines of a web
// site are, with the one manager that loaded the shared extension.
TEST(SharedService, MachinesOnManyThreadsCallOneManagersExtension) {
    test::ScratchDir dir;
    std::filesystem::create_directories(dir / "extensions");
    const std::string failed = test::write_zip(
        dir / "extensions/t.qvs",
        {{"bindings.json", kPoolBindings},
         {"m.wasm", wasm_test::wasm_bytes(pool_module())},
         {"manifest.json", test::wasm_manifest("t", pool_runtime("\"workers\":2,\"max_inflight_calls\":16"))}});
    ASSERT_TRUE(failed.empty()) << failed;
    auto manager = load_extension_manager_shared(dir.path());
    ASSERT_TRUE(manager) << manager.error();
    constexpr int kThreads = 8, kCalls = 25;
    std::atomic<int> good{0};
    std::vector<std::thread> machines;
    for (int t = 0; t < kThreads; ++t)
        machines.emplace_back([&] {
            Vm vm = Vm::with_root_str(dir.path());
            ASSERT_TRUE(vm.install_extensions(manager.value()));
            Ref<Chunk> chunk = chunk_new();
            for (int i = 0; i < kCalls; ++i) {
                auto thing = vm.call_value(*chunk, vm.globals.at("make"), {}, 0);
                ASSERT_TRUE(thing) << thing.error().message;
                auto poke = vm.get_member(thing.value(), Value::string("poke"), false);
                ASSERT_TRUE(poke);
                auto id = vm.call_value(*chunk, poke.value(), {}, 0);
                ASSERT_TRUE(id) << id.error().message;
                auto dispose = vm.get_member(thing.value(), Value::string("dispose"), false);
                ASSERT_TRUE(vm.call_value(*chunk, dispose.value(), {}, 0));
                auto expired = vm.call_value(*chunk, poke.value(), {}, 0);
                EXPECT_FALSE(expired);
                good += id.ok() && !expired;
            }
        });
    for (std::thread& t : machines) t.join();
    EXPECT_EQ(good, kThreads * kCalls);
    // The manager's last holder shuts its service down and joins its workers.
    manager.value().reset();
}

}  // namespace
}  // namespace qv
