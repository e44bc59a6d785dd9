// `qv_call` from the page's side: every refusal with its text and whether the
// page event goes out, the event before the answer, the bound of the queue
// refusing at once, and a reload that keeps the worker's folder under a
// running call.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/state/profile_name.h"
#include "app/worker/qv_call.h"
#include "app_test_support.h"

namespace qv {
namespace {

using namespace app_test;
using namespace std::chrono_literals;

// Calls go through qv_call to a worker started from a script, and this window records the events
// sent to it. start_call turns the answer callback into a future and notes the number of events at
// that moment, which is how a test sees that the event came first. CallSetup joins folder, state
// and window; with_worker has to run before a call that is meant to reach a script. The mutex is
// there because events may arrive on another thread than the test's.
struct RecordingWindow : PageEventSink {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    void send(std::string_view window_label, std::string_view name, std::string_view payload) override {
        std::lock_guard lock(mutex);
        EXPECT_EQ(window_label, "main");
        // Copies are kept, since the views need not outlast this call.
        events.emplace_back(std::string(name), std::string(payload));
    }
    std::size_t count() {
        // The mutex is not recursive, so count() must not be called by code that already holds it.
        std::lock_guard lock(mutex);
        return events.size();
    }
};

// The promise is shared because an answer may come after start_call has returned; the callback
// then holds its own reference to it.
struct Call {
    std::shared_ptr<std::promise<std::pair<std::string, std::size_t>>> answered =
        std::make_shared<std::promise<std::pair<std::string, std::size_t>>>();
    // Initialised from `answered`, which therefore has to be declared first.
    std::future<std::pair<std::string, std::size_t>> result = answered->get_future();
};

// The answer and how many events the window had when it came.
Call start_call(AppState& state, const std::shared_ptr<RecordingWindow>& window, std::string name,
                const char* args = "[]") {
    Call call;
    auto answered = call.answered;
    qv_call(state, window, "main", std::move(name), boost::json::parse(args), [answered, window](VmReply reply) {
        // Counted inside the callback: a count taken after get() could include an event that came
        // later than the answer. A second answer would make set_value throw.
        answered->set_value({reply_text(std::move(reply)), window->count()});
    });
    return call;
}

// Members go in reverse order, so the state and its reference to the worker are gone before the
// folder is.
struct CallSetup {
    ScratchFolder folder;
    AppState state;
    std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();

    void with_worker(const std::string& script) {
        auto worker = start_worker(folder, script);
        // A failure here leaves only with_worker; the test itself goes on, without a worker.
        ASSERT_TRUE(worker);
        auto runtime = lock_app_state(state);
        (*runtime)->vm_worker = worker;
        (*runtime)->vm_folder = TempDirGuard();
    }
    boost::json::value event(std::size_t i) {
        std::lock_guard lock(window->mutex);
        // at() throws when the event never came, instead of reading past the end.
        EXPECT_EQ(window->events.at(i).first, "qv://backend/event");
        return boost::json::parse(window->events.at(i).second);
    }
};

// CallSetup is a separate base so that the table test can also make one for each of its cases.
struct QvCallTest : testing::Test, CallSetup {};

TEST_F(QvCallTest, AnAnswerFollowsItsEvent) {
    with_worker("fn same(x) { return x }\n");
    const std::uint64_t before = now_unix_millis();
    Call call = start_call(state, window, " same ", R"([{"b": 2, "a": 1}])");
    ASSERT_EQ(call.result.wait_for(30s), std::future_status::ready);
    // The keys went in as b, a and come back as a, b. The 1 is the number of events already
    // recorded when the answer came.
    EXPECT_EQ(call.result.get(), std::make_pair(std::string(R"({"a":1,"b":2})"), std::size_t{1}));
    const boost::json::value sent = event(0);
    // The padded name found `same`, yet the event repeats it just as the page gave it.
    EXPECT_EQ(sent.at("name").as_string(), " same ");
    EXPECT_TRUE(sent.at("ok").as_bool());
    EXPECT_GE(sent.at("at").to_number<std::uint64_t>(), before);
    EXPECT_EQ(backend_event_payload("a\"b", false, 7), R"({"name":"a\"b","ok":false,"at":7})");
}

TEST_F(QvCallTest, RefusalsAnswerWithTheirTexts) {
    // A null `answer` means that only the `error: ` prefix is compared; `event` says whether the
    // page event is expected.
    struct Case {
        const char* what;
        std::function<void(CallSetup&)> arrange;
        const char* name;
        const char* answer;
        bool event;
    };
    // The first two cases fail before there is a worker to call, and no event goes out. The other
    // four have a worker, and each sends an event with ok false.
    const std::vector<Case> cases = {
        {"no main script", [](CallSetup&) {}, "f",
         "error: The current application has no app.main configured, so QV functions cannot be called", false},
        {"poisoned state", [](CallSetup& t) { t.state.runtime.poison_for_test(); }, "f",
         "error: Runtime error: desktop runtime state lock is poisoned", false},
        {"blank name", [](CallSetup& t) { t.with_worker("fn f() { return 1 }\n"); }, "  ",
         "error: qv.call() function name cannot be empty", true},
        {"function fails", [](CallSetup& t) { t.with_worker("fn f() { return {} - 1 }\n"); }, "f", nullptr, true},
        {"worker released",
         [](CallSetup& t) {
             // The function itself would succeed, so the error can only come from the release.
             t.with_worker("fn f() { return 1 }\n");
             lock_app_state(t.state).value()->vm_worker->release();
         },
         "f", "error: QV VM worker has exited", true},
        {"sender lock poisoned",
         [](CallSetup& t) {
             t.with_worker("fn f() { return 1 }\n");
             // This poisons the worker's sender lock, not the state lock of the second case, so
             // the call gets further and the event is sent.
             lock_app_state(t.state).value()->vm_worker->sender.poison_for_test();
         },
         "f", "error: QV VM call channel is poisoned", true},
    };
    for (const Case& c : cases) {
        // A new setup for each case, as a poisoned lock or released worker would spoil the next
        // one.
        CallSetup t;
        c.arrange(t);
        Call call = start_call(t.state, t.window, c.name);
        ASSERT_EQ(call.result.wait_for(30s), std::future_status::ready) << c.what;
        auto [answer, events] = call.result.get();
        if (c.answer) EXPECT_EQ(answer, c.answer) << c.what;
        else EXPECT_EQ(answer.rfind("error: ", 0), 0u) << c.what;
        EXPECT_EQ(events, c.event ? 1u : 0u) << c.what;
        if (c.event) {
            EXPECT_FALSE(t.event(0).at("ok").as_bool()) << c.what;
            EXPECT_EQ(t.event(0).at("name").as_string(), c.name) << c.what;
        }
    }
}

TEST_F(QvCallTest, PastTheBoundCallsAreRefusedAtOnce) {
    HeldCall hold(folder);
    with_worker(kHoldScript);
    Call held = start_call(state, window, "hold", hold.args().c_str());
    // Until the held call has started it may still take a place in the queue, and the 128 calls
    // below would not all fit.
    ASSERT_TRUE(hold.wait_started());
    std::vector<Call> waiting;
    // One call runs and 128 wait, which fills the queue exactly; the next one is the first to be
    // refused.
    for (int i = 0; i < 128; ++i) waiting.push_back(start_call(state, window, "same", "[1]"));
    int refused = 0;
    for (int i = 0; i < 10000; ++i) {
        Call call = start_call(state, window, "same", "[1]");
        // Answered before qv_call returned.
        ASSERT_EQ(call.result.wait_for(0s), std::future_status::ready);
        refused += call.result.get().first == "error: QV VM call queue is full; please try again later";
    }
    EXPECT_EQ(refused, 10000);
    // Just the refused calls have sent events so far; the held call and the 128 waiting ones have
    // not finished.
    EXPECT_EQ(window->count(), 10000u);
    hold.let_go();
    ASSERT_EQ(held.result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(held.result.get().first, R"("released")");
    for (Call& call : waiting) {
        // Calls accepted before the queue filled are not lost: each still runs and returns its
        // argument.
        ASSERT_EQ(call.result.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(call.result.get().first, "1");
    }
}

TEST_F(QvCallTest, AReloadKeepsTheFolderOfARunningCall) {
    HeldCall hold(folder);
    with_worker(kHoldScript);
    auto guard = TempDirGuard::create("qv-app-vm-test-", "exhausted");
    ASSERT_TRUE(guard.ok());
    // Copied before the guard is moved into the state on the next line.
    const fs::path vm_folder = guard->path();
    lock_app_state(state).value()->vm_folder = std::move(guard).value();

    Call held = start_call(state, window, "hold", hold.args().c_str());
    ASSERT_TRUE(hold.wait_started());
    // The reload: a new record without the worker or its folder.
    *lock_app_state(state).value() = AppRuntime();
    // The record no longer refers to the folder, so its survival shows that the running call holds
    // it too.
    EXPECT_TRUE(fs::is_directory(vm_folder));
    hold.let_go();
    ASSERT_EQ(held.result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(held.result.get().first, R"("released")");
    // Checked straight after the answer: the folder must be gone by then, not some time later.
    EXPECT_FALSE(fs::exists(vm_folder));
}

}  // namespace
}  // namespace qv
