// The "qv-app-vm" worker on real threads: calls reaching the main script's
// functions and coming back as JSON, the script's timers and tasks running
// between calls, a call that never returns holding the worker while later
// calls wait and the queue's bound refuses more, and failed starts.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "app_test_support.h"
#include "app/worker/bridge_json.h"

namespace qv {
namespace {

using namespace app_test;
using namespace std::chrono_literals;

// Scripts are started on a real worker thread, calls are queued from the test thread, and the JSON
// text of each answer is compared. This first script serves the conversion test; others bring
// timers, a call held open by files, or a start that fails. Where a test needs the worker busy, it
// waits for the script to create a marker file before it goes on, so the result does not hang on
// thread timing. Queue order matters throughout: calls are answered one at a time, in the order
// they were sent.
const char* const kFunctions = R"(
print("top level output")
echo("top level echo")
fn add(a, b) { return a + b }
fn same(x) { return x }
fn kinds(a, b, c, d, e, f, g, h) { return [type(a), type(b), type(c), type(d), type(e), type(f), type(g), type(h)] }
fn first_key(o) { return o.keys()[0] }
fn arity(a) { return type(a) }
fn fails() { throw {reason: "no"} }
fn prints() {
  print("call output")
  echo("call echo")
  return "printed"
}
fn not_json() { return fn() { return 1 } }
fn deep(n) { return deep(n + 1) }
)";

// An array of arguments is spread over the parameters, and anything else is passed as the single
// argument. Failures come back as text beginning with "error: ".
TEST(AppVmWorker, CallsAnswerAsThePageReadsThem) {
    ScratchFolder folder;
    // Capture starts before the worker does, because the script prints at top level while it is
    // being loaded.
    testing::internal::CaptureStdout();
    auto worker = start_worker(folder, kFunctions);
    ASSERT_TRUE(worker);
    struct Case {
        const char* name;
        const char* args;
        std::string answer;
    };
    // Names are trimmed before lookup, so one made of blanks counts as empty. Object keys come
    // back sorted, a repeated key keeps its last value, a missing argument arrives as Empty, and a
    // returned function turns into the string "fn".
    const std::vector<Case> cases = {
        {"  add\t", "[1, 2]", "3"},
        {"same", "5", "5"},
        {"same", R"({"b": 1, "a": [true, null]})", R"({"a":[true,null],"b":1})"},
        {"same", R"([{"z": {"y": 1, "x": 2}, "a": 0}])", R"({"a":0,"z":{"x":2,"y":1}})"},
        {"kinds", R"([18446744073709551615, -1, 1.0, null, false, "s", [1], {}])",
         R"(["Float","Int","Float","Null","Bool","String","Array","Object"])"},
        {"first_key", R"([{"b": 1, "a": 2, "b": 3}])", R"("a")"},
        {"same", R"({"b": 1, "a": 2, "b": 3})", R"({"a":2,"b":3})"},
        {"arity", "[]", R"("Empty")"},
        {"not_json", "[]", R"("fn")"},
        {"prints", "[]", R"("printed")"},
        {"  ", "[]", "error: qv.call() function name cannot be empty"},
        {"", "[]", "error: qv.call() function name cannot be empty"},
    };
    for (const Case& c : cases) EXPECT_EQ(call_text(*worker, c.name, c.args), c.answer) << c.name << " " << c.args;

    // rfind with position 0 can match just at the start, so a result of 0 means the text begins
    // with the prefix.
    EXPECT_EQ(call_text(*worker, "missing", "[]").rfind("error: ", 0), 0u);
    EXPECT_NE(call_text(*worker, "missing", "[]").find("Callable QV function not found `missing`"), std::string::npos);
    const std::string thrown = call_text(*worker, "fails", "[]");
    EXPECT_NE(thrown.find("Uncaught exception"), std::string::npos) << thrown;
    EXPECT_NE(thrown.find("reason"), std::string::npos) << thrown;
    // Recursion past the worker's stack is an error of the call, not of the process.
    EXPECT_EQ(call_text(*worker, "deep", "[0]").rfind("error: ", 0), 0u);
    // A failing call leaves the worker serving.
    EXPECT_EQ(call_text(*worker, "add", "[2, 3]"), "5");
    // The test lets go of its worker before reading the capture, so output made while it winds
    // down would be seen too.
    worker.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the worker's output is dropped";
}

TEST(AppVmWorker, PageValuesBecomeScriptValues) {
    // Keys sort by byte value, which puts the capital B ahead of a; the nested object is sorted as
    // well.
    const Value value = bridge_json_to_value(boost::json::parse(R"({"b": 1, "a": {"d": 2, "c": 3}, "B": 0})"));
    EXPECT_EQ(value_to_json(value), R"({"B":0,"a":{"c":3,"d":2},"b":1})");
    // Whole numbers stay Int as long as they fit 64 signed bits: 9223372036854775807 does, one
    // more becomes Float. A number written 1.0 stays Float although it is whole.
    const std::vector<std::pair<const char*, ValueKind>> numbers = {
        {"-1", ValueKind::Int},
        {"9223372036854775807", ValueKind::Int},
        {"-9223372036854775808", ValueKind::Int},
        {"9223372036854775808", ValueKind::Float},
        {"18446744073709551615", ValueKind::Float},
        {"1.0", ValueKind::Float},
    };
    for (const auto& [text, kind] : numbers)
        EXPECT_EQ(bridge_json_to_value(boost::json::parse(text)).kind(), kind) << text;
    // A double cannot hold this number exactly; both sides round to 2 to the power of 64.
    EXPECT_EQ(bridge_json_to_value(boost::json::parse("18446744073709551615")).as_float(), 18446744073709551615.0);
}

TEST(AppVmWorker, TimersAndTasksRunBetweenCalls) {
    ScratchFolder folder;
    auto worker = start_worker(folder, R"(
let ticks = 0
set_interval(fn(t) { ticks = ticks + 1 }, 5)
let fired = false
set_timeout(fn() { fired = true }, 20)
let done = ""
task(fn() { return "ok" }).on_done(fn(r, e, s) { done = s + " " + r })
fn state() { return {ticks: ticks, fired: fired, done: done} }
)");
    ASSERT_TRUE(worker);
    // Without any call, the timeout fires and the task's callback runs.
    boost::json::value seen;
    // Polling stops as soon as both effects show. The bound of 300 rounds keeps a broken timer
    // from hanging the test, and the checks after the loop then report it.
    for (int i = 0; i < 300; ++i) {
        seen = boost::json::parse(call_text(*worker, "state", "[]"));
        if (seen.at("fired").as_bool() && seen.at("done").as_string() == "success ok") break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(seen.at("fired").as_bool());
    EXPECT_EQ(seen.at("done").as_string(), "success ok");
    // The interval keeps firing between calls made back to back.
    const std::int64_t before = seen.at("ticks").as_int64();
    // Counting from the value last seen asks for three further ticks, so ticks from before this
    // point do not help.
    std::int64_t after = before;
    for (int i = 0; i < 300 && after < before + 3; ++i) {
        after = boost::json::parse(call_text(*worker, "state", "[]")).at("ticks").as_int64();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(after, before + 3);
}

// One call occupies the worker while 128 more fill its queue, so the outcome of each later send is
// certain.
TEST(AppVmWorker, EndlessCallHoldsTheWorkerAndTheBoundRefusesMore) {
    ScratchFolder folder;
    HeldCall hold(folder);
    auto worker = start_worker(folder, kHoldScript);
    ASSERT_TRUE(worker);
    std::future<VmReply> held = queue_call(*worker, "hold", hold.args());
    // The held call must have left the queue before the filling begins; still queued, it would
    // take one of the 128 places and the last send below would be refused.
    ASSERT_TRUE(hold.wait_started());

    std::vector<std::future<VmReply>> waiting;
    for (int i = 0; i < 128; ++i) {
        SendStatus status;
        waiting.push_back(queue_call(*worker, "same", "[" + std::to_string(i) + "]", &status));
        ASSERT_EQ(status, SendStatus::Sent) << i;
    }
    // Past the bound every call is refused at once, however many come.
    int refused = 0;
    for (int i = 0; i < 10000; ++i) {
        SendStatus status;
        // The returned future is dropped at once. It comes from a promise and not from std::async,
        // so its destructor does not wait.
        queue_call(*worker, "same", "[0]", &status);
        refused += status == SendStatus::Full;
    }
    EXPECT_EQ(refused, 10000);
    // The oldest waiting call is the one tested: if it has no answer, those behind it have none
    // either.
    EXPECT_EQ(waiting.front().wait_for(20ms), std::future_status::timeout) << "later calls wait";

    hold.let_go();
    ASSERT_EQ(held.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reply_text(held.get()), R"("released")");
    // Each call sent its own number, so a swapped or lost answer shows up as a wrong value or a
    // timeout.
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(waiting[i].wait_for(30s), std::future_status::ready);
        EXPECT_EQ(reply_text(waiting[i].get()), std::to_string(i));
    }
}

// Release closes the queue to new calls but works through what it already holds before it returns.
TEST(AppVmWorker, ReleasingServesTheCallsStillQueued) {
    ScratchFolder folder;
    auto worker = start_worker(folder, "fn slow(x) {\n  sleep(5)\n  return x\n}\n");
    ASSERT_TRUE(worker);
    std::vector<std::future<VmReply>> answers;
    // At 5 ms of sleep each, the ten calls need at least 50 ms, so most are still queued when
    // release is called.
    for (int i = 0; i < 10; ++i) answers.push_back(queue_call(*worker, "slow", "[" + std::to_string(i) + "]"));
    worker->release();
    for (int i = 0; i < 10; ++i) {
        // A wait of zero proves the answers were there when release returned.
        ASSERT_EQ(answers[i].wait_for(0s), std::future_status::ready);
        EXPECT_EQ(reply_text(answers[i].get()), std::to_string(i));
    }
    SendStatus status;
    // The closed queue takes no call, so queue_call answers this one itself with its own text.
    EXPECT_EQ(reply_text(queue_call(*worker, "slow", "[0]", &status).get()), "error: not queued");
}

// The bounded form returns true if the worker ended in time and false if it gave up waiting;
// giving up does not cancel the running call.
TEST(AppVmWorker, ABoundedReleaseLeavesAHeldWorkerBehind) {
    ScratchFolder folder;
    auto idle = start_worker(folder, "fn f() { return 1 }\n");
    ASSERT_TRUE(idle);
    EXPECT_TRUE(idle->release_within(std::chrono::seconds(30)));

    HeldCall hold(folder);
    auto held = start_worker(folder, kHoldScript);
    ASSERT_TRUE(held);
    std::future<VmReply> answer = queue_call(*held, "hold", hold.args());
    ASSERT_TRUE(hold.wait_started());
    // The script loops until the release file exists, so it cannot finish within these 20 ms.
    EXPECT_FALSE(held->release_within(20ms));
    // The call still answers once it returns, and the worker then ends by itself.
    hold.let_go();
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reply_text(answer.get()), R"("released")");
    // The pause leaves the worker time to wind down before the scratch folder is removed.
    std::this_thread::sleep_for(100ms);
}

TEST(AppVmWorker, FailedStartsAnswerWithTheirReports) {
    ScratchFolder folder;
    // The reports quote the script's path, so it is built here in the same form that is passed to
    // the start.
    const std::string main = (folder.path / "main.qv").generic_string();
    struct Case {
        const char* script;
        std::string starts;
        const char* holds;
    };
    // Compilation errors name the file and the line, whereas a throw at top level is reported
    // behind a doubled "Runtime error: " prefix.
    std::vector<Case> cases = {
        {"fn broken( {\n", "Runtime error: Compilation error: " + main + ":1:", "Syntax error"},
        {"# TPL\n<p>{{ 1 }}</p>\n",
         "Runtime error: Compilation error: `" + main + "` is not a regular QV script and cannot be run as app.main",
         ""},
        {"let x = 1\nthrow \"stop\"\n", "Runtime error: Runtime error: ", "stop"},
    };
    // Extensions that cannot be loaded stop the start too.
    cases.push_back({"fn f() { return 1 }\n",
                     "Runtime error: Runtime error: Failed to load extension package `" +
                         (folder.path / "extensions/broken.qvs").generic_string() + "`: ",
                     "Not a zip archive"});
    for (const Case& c : cases) {
        // The script of the last case is valid, so its failure can come just from the package. The
        // other cases clear the folder first, so that no package gets in the way of the error they
        // expect.
        if (c.holds == std::string_view("Not a zip archive")) folder.write("extensions/broken.qvs", "not a package");
        else fs::remove_all(folder.path / "extensions");
        folder.write("main.qv", c.script);
        auto started = start_vm_worker(c.script, main, folder.path.generic_string());
        ASSERT_FALSE(started.ok()) << c.script;
        const std::string text = started.error().display_text();
        EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
        EXPECT_NE(text.find(c.holds), std::string::npos) << text;
    }
}

// A call destroyed without an answer must still answer, or its caller would wait for good.
TEST(AppVmWorker, ADroppedCallTellsItsCallerNoResultCame) {
    std::promise<VmReply> answer;
    std::future<VmReply> result = answer.get_future();
    {
        // The promise lives outside the block and outlasts the call, so get below would block, not
        // throw, if the sender's end sent nothing.
        VmCall call{VmReplySender([&](VmReply reply) { answer.set_value(std::move(reply)); }), "f", {}};
    }
    EXPECT_EQ(reply_text(result.get()), "error: QV VM did not return a call result");
}

}  // namespace
}  // namespace qv
