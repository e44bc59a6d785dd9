// Managed native processes with real children (sh, sleep and their
// descendants) inside a workspace: the checks, captured output and its
// events, exit codes, stopping whole trees, the registry's limit, and
// that nothing (descriptor, zombie) stays behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/commands/managed_processes.h"
#include "app/commands/workspaces.h"
#include "background_test_support.h"
#include "platform/process_table.h"

namespace qv {
namespace {

using testing::RecordedEvent;

// The directory iterator holds a descriptor of its own, which is counted too. The number is
// therefore useful only against another result of this function.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Our children as the process table lists them, zombies included.
std::size_t our_children() {
    std::vector<ProcessEntry> table;
    EXPECT_EQ(process_table_snapshot(table), 0);
    std::size_t count = 0;
    // The comparison adds 1 for a child of this process and 0 for any other entry.
    for (const ProcessEntry& e : table) count += e.parent == ::getpid();
    return count;
}

// The process's state letter in /proc, or ' ' when it is gone.
char process_state(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state follows the program name, which stands in parentheses and may itself contain
    // spaces or parentheses, so the last closing one is taken. In `12 (a) b) S 1` that leads to S,
    // two characters further on. A missing file reads as empty text and gives the blank.
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? ' ' : text[close + 2];
}

// Polls every 20 milliseconds and returns as soon as the condition holds. The condition may run
// many times, so it should only look, or do things that are harmless to repeat.
template <class Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class ManagedProcesses : public testing::BackgroundCommandsTest {
protected:
    // The base class is set up first because `home` and `state` are used right after. The
    // directory `sub` serves as a valid cwd, and file.txt as one that exists but is no directory.
    void SetUp() override {
        BackgroundCommandsTest::SetUp();
        std::filesystem::create_directories(home + "/ws/sub");
        testing::write_text(home + "/ws/file.txt", "x");
        workspace = workspace_open(state, home + "/ws").value().workspace_id;
    }

    // The pieces are pasted into the JSON as they are. `args_json` must already be a JSON array
    // with its own escapes, and `more` must begin with a comma, as in `,"output_limit":0`.
    std::string options(const std::string& task, const std::string& program, const std::string& args_json,
                        const std::string& more = "") {
        return R"({"options":{"task_id":")" + task + R"(","program":")" + program + R"(","args":)" + args_json +
               R"(,"workspace_id":")" + workspace + "\"" + more + "}}";
    }
    // Starts the program; its snapshot.
    boost::json::object start(const std::string& task, const std::string& program, const std::string& args_json,
                              const std::string& more = "") {
        const std::string answer = call("process_start", options(task, program, args_json, more));
        // An answer is either a JSON object or a refusal beginning with an exclamation mark. A
        // refusal fails the test here and yields an empty object, so a later lookup of `id`
        // throws.
        EXPECT_EQ(answer.front(), '{') << answer;
        return answer.front() == '{' ? boost::json::parse(answer).as_object() : boost::json::object();
    }
    // The commands that act on a process want all three values under camel-case names, while a
    // snapshot carries them under `id`, `task_id` and `identity`.
    std::string ids(const boost::json::object& p) {
        return R"({"processId":")" + std::string(p.at("id").as_string()) + R"(","taskId":")" +
               std::string(p.at("task_id").as_string()) + R"(","identity":")" +
               std::string(p.at("identity").as_string()) + "\"}";
    }
    boost::json::object status(const boost::json::object& p) {
        return boost::json::parse(call("process_status", ids(p))).as_object();
    }
    // The events of one process, in order.
    std::vector<boost::json::object> events_of(const boost::json::object& p) {
        // All processes of a test report into one sink, so the events are filtered by process id.
        // The result is a copy taken at this moment; callers that wait must ask again.
        std::vector<boost::json::object> out;
        for (const RecordedEvent& e : sink.events())
            if (e.payload.at("process_id") == p.at("id")) out.push_back(e.payload);
        return out;
    }
    bool has_event(const boost::json::object& p, std::string_view kind) {
        for (const auto& e : events_of(p))
            if (e.at("kind").as_string() == kind) return true;
        return false;
    }
    // Joins the data of one kind of event in the order received, so the result does not depend on
    // how the output was split into reads.
    std::string output_of(const boost::json::object& p, std::string_view kind) {
        std::string out;
        for (const auto& e : events_of(p))
            if (e.at("kind").as_string() == kind) out += e.at("data").as_string();
        return out;
    }
    // Waits for the exit and for the output events to carry `bytes` bytes.
    void wait_done(const boost::json::object& p, std::size_t bytes = 0) {
        // Both conditions are needed, because an exit event alone is not taken as proof that the
        // last output has been reported. Only stdout is counted; a test that needs stderr waits
        // for it separately.
        EXPECT_TRUE(eventually([&] { return has_event(p, "exit") && output_of(p, "stdout").size() >= bytes; }));
    }

    std::string workspace;
};

TEST_F(ManagedProcesses, StartChecksComeFirstInTheirOrder) {
    const std::string prefix = "!invalid args `options` for command `process_start`: ";
    // Begins with a comma so that it can follow another member. The cases that leave it out bring
    // their own workspace id.
    const std::string ws = R"(,"workspace_id":")" + workspace + "\"";
    std::string many;
    // 257 items, one more than the limit; the first has no comma before it.
    for (int i = 0; i < 257; ++i) many += i ? ",\"a\"" : "\"a\"";
    // Each case is meant to trip one check, and the answer is compared whole. The time limit used
    // is one millisecond over 24 hours, which is 86400000. The last case passes all the checks and
    // fails only when the program is started.
    const struct {
        std::string options, answer;
    } cases[] = {
        {R"({"program":"true")" + ws + "}", prefix + "missing field `task_id`"},
        {R"({"task_id":"t","program":"true")" + ws + R"(,"timeoutMs":1})",
         prefix + "unknown field `timeoutMs`, expected one of `task_id`, `program`, `args`, `workspace_id`, `cwd`, "
                  "`environment`, `timeout_ms`, `output_limit`"},
        {R"({"task_id":"t t","program":"true")" + ws + "}", "!Invalid task_id format"},
        {R"({"task_id":"t","program":"true","workspace_id":"w/x"})", "!Invalid workspace_id format"},
        {R"({"task_id":"t","program":"  ")" + ws + "}",
         "!Native process program cannot be empty or exceed 32768 characters"},
        {R"({"task_id":"t","program":"true","args":[)" + many + "]" + ws + "}",
         "!Native process args may contain at most 256 items, each no longer than 32768 characters"},
        {R"({"task_id":"t","program":"true","environment":{"A=B":"1"})" + ws + "}",
         "!Native process environment is invalid or exceeds its limit"},
        {R"({"task_id":"t","program":"true","timeout_ms":86400001)" + ws + "}",
         "!Native process timeout_ms cannot exceed 24 hours"},
        {R"({"task_id":"t","program":"true","cwd":"file.txt")" + ws + "}",
         "!Process cwd must be a directory within the workspace"},
        {R"({"task_id":"t","program":"true","cwd":"../")" + ws + "}",
         "!Workspace path must be a relative path without `..`"},
        {R"({"task_id":"t","program":"no-such-program-here")" + ws + "}",
         "!Failed to start native process: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) EXPECT_EQ(call("process_start", R"({"options":)" + c.options + "}"), c.answer);
    // A refused start leaves neither a record nor an event, and that includes the program that
    // could not be found.
    EXPECT_TRUE(lock_production_state(state).value()->processes.empty());
    EXPECT_TRUE(sink.events().empty());
    // The largest time limit is accepted.
    start("t", "true", "[]", R"(,"timeout_ms":86400000)");
}

TEST_F(ManagedProcesses, ASnapshotTellsTheRecordInItsOrder) {
    // The command covers environment, directory, both output streams and the exit code in one run.
    // The cwd is sent with spaces around it and is expected back trimmed and as a full path.
    const auto p = start("task-1", "sh", R"(["-c","echo \"$QV_X\"; pwd; echo err >&2; exit 3"])",
                         R"(,"cwd":" sub ","environment":{"QV_X":"from page"})");
    std::vector<std::string> keys;
    // Boost.JSON objects iterate in insertion order, so this compares the order of the members as
    // well as their names.
    for (const auto& member : p) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "task_id", "identity", "pid", "program", "args", "cwd", "running",
                                              "exit_code", "timed_out", "stdout", "stderr", "stdout_dropped",
                                              "stderr_dropped", "started_at"}));
    EXPECT_EQ(p.at("id").as_string().size(), 8u + 32u);
    EXPECT_EQ(p.at("identity").as_string().size(), 64u);
    EXPECT_EQ(p.at("cwd").as_string(), home + "/ws/sub");
    wait_done(p);
    // `wait_done` looks at stdout only, so the stderr event needs its own wait.
    EXPECT_TRUE(eventually([&] { return output_of(p, "stderr") == "err\n"; }));
    const auto s = status(p);
    EXPECT_EQ(s.at("stdout").as_string(), "from page\n" + home + "/ws/sub\n");
    EXPECT_EQ(s.at("running").as_bool(), false);
    EXPECT_EQ(s.at("exit_code").as_int64(), 3);
    // The start event must come before any output. Comparing the serialized text fixes its member
    // order and shows that `data` is present but empty.
    const auto first = events_of(p).front();
    EXPECT_EQ(boost::json::serialize(first), R"({"process_id":")" + std::string(p.at("id").as_string()) +
                                                 R"(","task_id":"task-1","kind":"start","data":"","pid":)" +
                                                 std::to_string(p.at("pid").as_int64()) + "}");
}

TEST_F(ManagedProcesses, OutputKeepsTheNewestBytesWhileEveryReadIsAnEvent) {
    // The doubled backslash is a JSON escape: the shell receives `\000`, and tr turns the zero
    // bytes into the letter a.
    const auto big = start("t", "sh", R"(["-c","head -c 70000 /dev/zero | tr '\\000' a"])");
    wait_done(big, 70000);
    // The events carry all 70000 bytes, although the record keeps fewer.
    EXPECT_EQ(output_of(big, "stdout"), std::string(70000, 'a'));
    auto s = status(big);
    EXPECT_EQ(s.at("stdout").as_string(), std::string(65536, 'a'));
    // Without a limit in the request 65536 bytes are kept, and 70000 - 65536 = 4464 are counted as
    // dropped.
    EXPECT_EQ(s.at("stdout_dropped").as_int64(), 4464);

    const auto one = start("t", "printf", R"(["abc"])", R"(,"output_limit":0)");
    wait_done(one, 3);
    // A limit of 0 acts as 1, so of `abc` only the newest byte remains.
    EXPECT_EQ(status(one).at("stdout").as_string(), "c");

    // The requested 5000000 is cut to 1048576. The program writes 1048580 bytes, so exactly 4 are
    // dropped.
    const auto clamped = start("t", "head", R"(["-c","1048580","/dev/zero"])", R"(,"output_limit":5000000)");
    EXPECT_TRUE(eventually([&] { return status(clamped).at("stdout_dropped").as_int64() == 4; }));

    // A character split between two reads: replaced in each read's event.
    const auto split = start("t", "sh", R"(["-c","printf 'caf\\303'; sleep 0.3; printf '\\251!'"])");
    wait_done(split, 6);
    std::vector<std::string> reads;
    for (const auto& e : events_of(split))
        if (e.at("kind").as_string() == "stdout") reads.emplace_back(e.at("data").as_string());
    EXPECT_EQ(reads, (std::vector<std::string>{"caf\xEF\xBF\xBD", "\xEF\xBF\xBD!"}));
    // The record joins the raw bytes before decoding them, so the two halves form the whole
    // character here, although each event had to replace its half.
    EXPECT_EQ(status(split).at("stdout").as_string(), "caf\xC3\xA9!");
}

TEST_F(ManagedProcesses, ExitCodesAndTimeLimits) {
    // The shell sends the signal to itself. An end by signal is reported as 128 plus the signal
    // number, 143 for SIGTERM.
    const auto signalled = start("t", "sh", R"(["-c","kill -TERM $$"])");
    wait_done(signalled);
    EXPECT_EQ(status(signalled).at("exit_code").as_int64(), 128 + SIGTERM);

    const auto limited = start("t", "sleep", R"(["30"])", R"(,"timeout_ms":300)");
    // Fatal, because the checks below describe a process that the time limit has already ended.
    ASSERT_TRUE(eventually([&] { return has_event(limited, "timeout"); }));
    const auto s = status(limited);
    EXPECT_TRUE(s.at("timed_out").as_bool());
    EXPECT_FALSE(s.at("running").as_bool());
    // 137, so the process was ended by SIGKILL.
    EXPECT_EQ(s.at("exit_code").as_int64(), 128 + SIGKILL);
    // Leaves time for a late exit event. The timeout event takes its place, so it must still be
    // the last one and no exit may follow.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(events_of(limited).back().at("kind").as_string(), "timeout");
    EXPECT_FALSE(has_event(limited, "exit"));
}

TEST_F(ManagedProcesses, StopEndsTheWholeTreeEvenWhenItIgnoresTerm) {
    // An ignored signal stays ignored in child processes, so neither the shell nor its sleep ends
    // on TERM. The shell prints the pid of the sleep, which is how the test learns of the
    // grandchild.
    const auto p = start("t", "sh", R"(["-c","trap '' TERM; sleep 30 & echo $!; wait"])");
    ASSERT_TRUE(eventually([&] { return !output_of(p, "stdout").empty(); }));
    const int grandchild = std::stoi(output_of(p, "stdout"));
    // Has the right length but other letter case. It passes the form check and must still fail the
    // comparison, which is exact.
    const std::string upper_identity = [&] {
        std::string text(p.at("identity").as_string());
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }();
    const std::string id(p.at("id").as_string());
    // The last case has two faults, a malformed process id and a malformed identity, and the
    // answer shows that the process id is checked first. An unknown but well-formed id is reported
    // as a missing record.
    const struct {
        std::string args, answer;
    } refusals[] = {
        {R"({"processId":")" + id + R"(","taskId":"t","identity":")" + upper_identity + "\"}",
         "!Process identity or task ownership does not match"},
        {R"({"processId":")" + id + R"(","taskId":"other","identity":")" + std::string(p.at("identity").as_string()) +
             "\"}",
         "!Process identity or task ownership does not match"},
        {R"({"processId":")" + id + R"(","taskId":"t","identity":"abc"})", "!Process identity is invalid"},
        {R"({"processId":"process-0","taskId":"t","identity":")" + std::string(64, 'a') + "\"}",
         "!Native process record does not exist"},
        {R"({"processId":"a b","taskId":"t","identity":"abc"})", "!Invalid process_id format"},
    };
    for (const auto& r : refusals) EXPECT_EQ(call("process_stop", r.args), r.answer);

    // The third argument names the window that asks. The exit code of 137 shows that the process
    // was still running after the refusals above and that it took SIGKILL to end it.
    const auto stopped = boost::json::parse(call("process_stop", ids(p), "other")).as_object();
    EXPECT_FALSE(stopped.at("running").as_bool());
    EXPECT_EQ(stopped.at("exit_code").as_int64(), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] {
        const char s = process_state(grandchild);
        // A zombie counts as ended: it no longer runs, and only waits for its parent to collect
        // it.
        return s == ' ' || s == 'Z';
    }));
    // A second stop does nothing more and still tells the page.
    EXPECT_EQ(boost::json::parse(call("process_stop", ids(p))).at("exit_code").as_int64(), 128 + SIGKILL);
    std::size_t stopped_events = 0;
    for (const RecordedEvent& e : sink.events())
        if (e.payload.at("kind").as_string() == "stopped") {
            ++stopped_events;
            // The event goes to the window that asked for the stop: `other` for the first call,
            // and `main` for the second, which named none.
            EXPECT_EQ(e.window, stopped_events == 1 ? "other" : "main");
        }
    EXPECT_EQ(stopped_events, 2u);
}

TEST_F(ManagedProcesses, ThirtyTwoRecordsAndTheOldestFinishedMakesRoom) {
    // Taken first, so that the later counts measure only what this test starts.
    const std::size_t children_before = our_children();
    std::vector<boost::json::object> sleeping;
    for (int i = 0; i < 32; ++i) sleeping.push_back(start("many", "sleep", "[\"30\"]"));
    // All 32 records belong to running processes, so none can make room.
    EXPECT_EQ(call("process_start", options("many", "sleep", "[\"30\"]")),
              "!Native process registration limit of 32 reached");
    EXPECT_EQ(our_children(), children_before + 32);  // the refused one does not keep running

    // Stopping leaves a finished record behind. The next start takes its place, after which its id
    // is unknown, while the neighbouring record is untouched.
    call("process_stop", ids(sleeping[5]));
    const auto fresh = start("many", "sleep", "[\"30\"]");
    EXPECT_EQ(call("process_status", ids(sleeping[5])), "!Native process record does not exist");
    EXPECT_EQ(status(sleeping[6]).at("running").as_bool(), true);

    const auto all = boost::json::parse(call("process_stop_task", R"({"taskId":"many"})")).as_array();
    // 31 of the first processes and the fresh one; the replaced record is gone.
    EXPECT_EQ(all.size(), 32u);
    for (const auto& p : all) EXPECT_FALSE(p.at("running").as_bool());
    // A task without processes gives an empty list, not a refusal.
    EXPECT_EQ(call("process_stop_task", R"({"taskId":"nobody"})"), "[]");
    // Stopping is not enough here: zombies are counted too, so the number falls back only once
    // every child has been collected.
    EXPECT_TRUE(eventually([&] { return our_children() == children_before; }));
}

TEST_F(ManagedProcesses, ManyStartsLeaveNoDescriptorOrZombie) {
    // Both baselines are taken before the first start, since the test ends by comparing for
    // equality with them.
    const std::size_t descriptors = open_descriptors();
    const std::size_t children = our_children();
    int started = 0, refused = 0;
    for (int i = 0; i < 1000; ++i) {
        // Starts may come faster than the short processes end, so reaching the limit is a valid
        // answer. Any other refusal, such as one from running out of descriptors, fails the test.
        const std::string answer = call("process_start", options("loop", "true", "[]"));
        (answer.front() == '{' ? started : refused) += 1;
        if (answer.front() != '{') {
            EXPECT_EQ(answer, "!Native process registration limit of 32 reached");
        }
    }
    // Without this the test could pass with every start refused.
    EXPECT_GT(started, 0);
    // A child that forks a grandchild and exits: the grandchild keeps the
    // output open until it ends.
    start("loop", "sh", R"(["-c","sleep 0.5 & echo started"])");
    EXPECT_TRUE(eventually([&] {
        for (const auto& [id, p] : lock_production_state(state).value()->processes)
            if (p->running.load()) return false;
        return true;
    }));
    // Both counts must be back at their baseline in the same poll. They may lag behind the end of
    // the processes, hence the wait.
    EXPECT_TRUE(eventually([&] { return open_descriptors() == descriptors && our_children() == children; }))
        << open_descriptors() << " descriptors, " << our_children() << " children";
}

TEST_F(ManagedProcesses, TheEndOfTheApplicationStopsWhatRuns) {
    // One running tree and one process that has already ended, so the cleanup meets both kinds of
    // record.
    const auto running = start("t", "sh", R"(["-c","sleep 30 & wait"])");
    const auto ended = start("t", "true", "[]");
    wait_done(ended);
    const std::size_t events_before = sink.events().size();
    background->exit_cleanup();
    EXPECT_TRUE(lock_production_state(state).value()->processes.empty());
    // A waiting shell shows S, so that letter would mean it survived. Gone or zombie both pass.
    EXPECT_NE(process_state(static_cast<int>(running.at("pid").as_int64())), 'S');
    // Nothing reaches the window once it is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The bound leaves room for one event from the process that was still running during the
    // cleanup, and for no more.
    EXPECT_LE(sink.events().size(), events_before + 1);
}

}  // namespace
}  // namespace qv
