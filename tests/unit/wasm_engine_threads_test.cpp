// The engine and the WASI host across threads: one compiled module shared by
// instances on many threads, an epoch advanced from another thread stopping
// only the guest whose flag is set, and a symbolic link swapped in while a
// guest opens paths never leading it outside its folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "wasi_test_support.h"
#include "wasm_test_support.h"

namespace qv {
namespace {

using namespace wasm_test;
using namespace wasi_test;
using wasm::StopKind;
using wasm::Value;
namespace fs = std::filesystem;

constexpr const char* kModule = R"(
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "hi")
  ;; The sum 0 + 1 + ... + (n - 1), one step at a time.
  (func (export "sum") (param $n i32) (result i64) (local $i i32) (local $s i64)
    (block $done (loop $next
      (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
      (local.set $s (i64.add (local.get $s) (i64.extend_i32_u (local.get $i))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $next)))
    local.get $s)
  (func (export "hello") (result i32)
    (i32.store (i32.const 0) (i32.const 16))
    (i32.store (i32.const 4) (i32.const 2))
    (call $fd_write (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8)))
  (func (export "spin") (loop br 0)))
)";

TEST(WasmEngineThreads, ManyThreadsShareOneCompiledModule) {
    auto module = compile_wat(kModule);
    ASSERT_TRUE(module);
    constexpr int kThreads = 8;
    std::vector<std::uint64_t> sums(kThreads);
    std::vector<std::string> outputs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            auto ctx = capturing_context();
            auto instance = wasm::Instance::instantiate(module, ctx);
            if (!instance) return;
            auto sum = (*instance)->call((*instance)->function("sum").value(), {Value::i32(100000 + t)});
            if (sum) sums[t] = (*sum)[0].as_u64();
            (void)(*instance)->call((*instance)->function("hello").value(), {});
            outputs[t] = ctx->captured_stdout();
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        const std::uint64_t n = 100000 + t;
        EXPECT_EQ(sums[t], n * (n - 1) / 2);
        EXPECT_EQ(outputs[t], "hi");
    }
}

// Runs "spin" on its own thread; `done` is set when the call returned.
struct Spinner {
    std::unique_ptr<wasm::Instance> instance;
    std::atomic<bool> flag{false};
    std::atomic<bool> done{false};
    wasm::CallError error;
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            auto r = instance->call(instance->function("spin").value(), {});
            if (!r) error = r.error();
            done = true;
        });
    }
};

TEST(WasmEngineThreads, AnEpochTickStopsOnlyTheGuestWhoseFlagIsSet) {
    auto engine = wasm::Engine::create({true});
    auto module = compile_wat(kModule, engine);
    ASSERT_TRUE(module);
    Spinner spinners[2];
    for (Spinner& s : spinners) {
        s.instance = instantiate(module);
        ASSERT_TRUE(s.instance);
        s.instance->set_epoch_deadline(1);
        s.instance->set_epoch_deadline_callback([&s]() -> wasm::EpochDecision {
            if (s.flag.exchange(false)) return {std::string("worker timed out"), 0};
            return {std::nullopt, 1};
        });
        s.start();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    spinners[0].flag = true;
    engine->increment_epoch();
    EXPECT_TRUE(wait_for(spinners[0].done, std::chrono::seconds(10)));
    EXPECT_EQ(spinners[0].error.kind, StopKind::Interrupted);
    EXPECT_EQ(spinners[0].error.message, "worker timed out");
    // The same tick reached the other guest, which goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(spinners[1].done);
    spinners[1].flag = true;
    engine->increment_epoch();
    EXPECT_TRUE(wait_for(spinners[1].done, std::chrono::seconds(10)));
    for (Spinner& s : spinners) s.thread.join();
}

TEST(WasmEngineThreads, TheEpochStopsAGuestOnlyWhenTheEngineHasInterruption) {
    for (bool interruption : {true, false}) {
        SCOPED_TRACE(interruption);
        auto engine = wasm::Engine::create({interruption});
        Spinner s;
        s.instance = instantiate(compile_wat(kModule, engine));
        ASSERT_TRUE(s.instance);
        s.instance->set_epoch_deadline(1);
        // Without interruption only the time limit ends it.
        s.instance->set_call_time_limit(std::chrono::milliseconds(interruption ? 60000 : 200));
        s.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        engine->increment_epoch();
        EXPECT_TRUE(wait_for(s.done, std::chrono::seconds(30)));
        s.thread.join();
        EXPECT_EQ(s.error.kind, StopKind::Interrupted);
        EXPECT_EQ(s.error.message,
                  interruption ? "the epoch deadline was reached" : "the call ran past its time limit");
    }
}

// While one thread keeps swapping "d" between a folder of the project and a
// link to a folder outside it, the guest's opens and creates through "d"
// only ever reach the folder inside.
TEST(WasmEngineThreads, ALinkSwappedInDuringLookupsLeadsNowhereOutside) {
    TempDir dir;
    fs::create_directories(dir / "root/real");
    fs::create_directories(dir / "outside");
    put_file(dir / "root/real/secret", "inside");
    put_file(dir / "outside/secret", "OUTSIDE");
    fs::create_directory_symlink("real", dir / "root/d");
    auto ctx = context_for(dir / "root");
    GuestBuffer mem;

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string link = dir / "root/d", tmp = dir / "root/d.tmp";
        const std::string out = dir / "outside";
        // Inside, outside by an absolute path, outside by "..".
        const std::string targets[] = {"real", out, "../outside"};
        for (unsigned i = 0; !stop; ++i) {
            std::error_code ec;
            fs::remove(tmp, ec);
            fs::create_directory_symlink(targets[i % 3], tmp, ec);
            fs::rename(tmp, link, ec);  // swaps the link in one step
        }
    });
    int opened = 0, refused = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
        mem.reset();
        wasi::Fd fd;
        if (open_path(*ctx, mem, "d/secret", fd) == 0) {
            EXPECT_EQ(read_fd(*ctx, mem, fd), "inside");
            ctx->fd_close(mem.memory(), fd);
            ++opened;
        } else {
            ++refused;
        }
        ctx->path_create_directory(mem.memory(), kRootFd, mem.text("d/made"), 6);
        ctx->path_remove_directory(mem.memory(), kRootFd, mem.text("d/made"), 6);
    }
    stop = true;
    swapper.join();
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(file_content(dir / "outside/secret"), "OUTSIDE");
    EXPECT_FALSE(fs::exists(dir / "outside/made"));
}

}  // namespace
}  // namespace qv
