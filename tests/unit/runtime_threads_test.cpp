// The threads of the shared services, as the system lists them, and the
// limits the task executor and the timer thread read at start.
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "entry_child_process.h"
#include "platform/thread_name.h"
#include "runtime/blocking_pool.h"
#include "runtime/io_runtime.h"
#include "runtime/task_executor.h"
#include "runtime/timers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Reads the names of this process's threads from Linux's /proc/self/task, and tries the limits by
// running small scripts in a child interpreter with the limit set in its environment. run_script
// writes the script, runs it and hands back the status and output, which the limit tests compare.
// Names go into a multiset because workers of one service share a name; a thread that ends during
// the reading adds at most an empty one.
std::multiset<std::string> thread_names() {
    std::multiset<std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    return names;
}

TEST(RuntimeThreads, ServicesNameTheirThreads) {
    ASSERT_TRUE(io_runtime_get().ok());
    ASSERT_TRUE(blocking_pool_get().ok());
    ASSERT_TRUE(task_executor_get().ok());
    ASSERT_TRUE(timer_runtime().ok());
    const auto config = io_runtime_config(*io_runtime_get().value());
    // Each thread names itself once it runs: wait, within a bound, for the last of them.
    auto names = thread_names();
    // At most 1000 rounds of 10 ms, about ten seconds. Running out of time is no failure here; the
    // checks below then say which name is missing.
    for (int i = 0; i < 1000; ++i) {
        if (names.count("qv-io") == config.workers && names.count("qv-timer") == 1 &&
            names.count("qv-blocking-1") == 1 && names.count("qv-task-1") == 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        names = thread_names();
    }
    EXPECT_EQ(names.count("qv-io"), config.workers);
    EXPECT_EQ(names.count("qv-timer"), 1u);
    EXPECT_EQ(names.count("qv-blocking-1"), 1u);
    EXPECT_EQ(names.count("qv-task-1"), 1u);
    for (const std::string& name : names) EXPECT_LE(name.size(), 15u) << name;
}

TEST(RuntimeThreads, LongNamesAreCutToFifteenBytes) {
    // 14 bytes pass unchanged, while the next name has 20 and keeps its first 15, the longest a
    // Linux thread name can be beside its closing null.
    EXPECT_EQ(thread_name_for_system("qv-blocking-64"), "qv-blocking-64");
    EXPECT_EQ(thread_name_for_system("qv-ext-serialport-12"), "qv-ext-serialpo");
    // A cut never splits a character: "é" would straddle the limit.
    EXPECT_EQ(thread_name_for_system("qv-ext-abcdefg\xC3\xA9"), "qv-ext-abcdefg");
}

// Runs `source` with the interpreter under `env`.
test::ChildOutput run_script(const std::string& source, std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    const fs::path dir = test::make_temp_dir();
    const fs::path script = dir / "limits.qv";
    // The unnamed stream closes at the end of this statement, so the script is written in full
    // before the child opens it.
    std::ofstream(script) << source;
    test::ChildOptions options;
    options.env = std::move(env);
    options.cwd = dir;
    auto out = test::run_child(test::qv_binary(), {script.string()}, options);
    fs::remove_all(dir);
    return out;
}

// The 200 ms pause lets the worker take the sleeping task off the queue; otherwise that task could
// still fill the one place and the wrong call would be refused.
TEST(TaskLimits, OneWorkerAndAQueueOfOne) {
    // The first task shows the worker is up; the sleeping one holds it, the
    // next waits in the queue, and the one after that is refused.
    const auto run = run_script(
        "let first = task(fn() { return 0 })\n"
        "first.await()\n"
        "let held = task(fn() { sleep(600)\n return \"held\" })\n"
        "sleep(200)\n"
        "let queued = task(fn() { return \"queued\" })\n"
        "println(\"queued done: \" + queued.done())\n"
        "let refused = task(fn() { return \"refused\" })\n",
        {{"QV_TASK_WORKERS", "1"}, {"QV_TASK_QUEUE", "1"}});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out.rfind("queued done: false\n", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("limits.qv:8:19: VM error (command @"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("The background task queue is full (limit: 1)"), std::string::npos) << run.out;
}

// Twenty timeouts and an interval share a channel of one event. The texts print at exact counts,
// so one lost timeout would leave fired at 19 and the first text unprinted.
TEST(TimerLimits, AFullChannelDelaysFiringsWithoutLosingThem) {
    const auto run = run_script(
        "let fired = 0\n"
        "for 20 { set_timeout(fn() { fired = fired + 1\n if (fired == 20) { println(\"all 20 ran\") } }, 0) }\n"
        "let ticks = 0\n"
        "set_interval(fn(t) { ticks = ticks + 1\n if (ticks == 5) { t.cancel()\n println(\"5 ticks\") } }, 1)\n",
        {{"QV_TIMER_EVENT_QUEUE", "1"}});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("all 20 ran\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("5 ticks\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
}

// Three timers, one cancelled and one added, make 3 - 1 + 1 = 3, so the text prints and the call
// after it is the one refused.
TEST(TimerLimits, TheLimitCountsLiveTimers) {
    const auto run = run_script(
        "let timers = []\n"
        "for 3 { timers.push(set_timeout(fn() {}, 100000)) }\n"
        "timers[0].cancel()\n"
        "timers.push(set_timeout(fn() {}, 100000))\n"
        "println(\"three live\")\n"
        "set_timeout(fn() {}, 100000)\n",
        {{"QV_TIMER_LIMIT", "3"}});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out.rfind("three live\n", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("The number of active timers exceeds the limit of 3"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace qv
