// The page's folder watches: their checks and texts, the table's limit and
// replacement, stopping them, and the page events of a change.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "app/commands/dispatcher.h"
#include "app/commands/info_commands.h"
#include "app/commands/page_events.h"
#include "app/commands/watch_commands.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the folder watch commands through a dispatcher against a temporary folder and checks
// their answers, the watcher table and the events sent to the page. The fixture registers the
// commands with one state and one recording sink, and its helpers turn each invocation into an
// Answer. File changes are made directly on disk, so tests wait on the sink for the resulting
// events before they compare them.
struct SentEvent {
    std::string window;
    std::string name;
    boost::json::value payload;
};

class RecordingSink : public PageEventSink {
public:
    void send(std::string_view window_label, std::string_view name, std::string_view payload_json) override {
        std::lock_guard lock(mutex_);
        // The payload is kept parsed, so tests can pick out single members; text that is not JSON
        // makes parse throw here.
        events_.push_back({std::string(window_label), std::string(name), boost::json::parse(payload_json)});
        changed_.notify_all();
    }
    // Waits until `count` events have come, at most a few seconds.
    std::vector<SentEvent> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Returns whatever has arrived once the count is reached or 5 seconds are over, so callers
        // check the size themselves. A count of 0 is met at once and gives a snapshot.
        changed_.wait_for(lock, 5s, [&] { return events_.size() >= count; });
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SentEvent> events_;
};

// `ok` starts false, so a command that gives no response reads as a refusal with an empty text.
struct Answer {
    bool ok = false;
    std::string text;
};

class WatchCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-watch-commands-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, which is why it gets the string's own
        // buffer and root_ is assigned only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        std::ofstream(root_ + "/file.txt") << "x";
        register_info_commands(dispatcher_, state_, sink_, InfoContext{});
    }
    void TearDown() override {
        // Without a watchId the command drops all watches, so none is still active on the folder
        // when it is deleted.
        call("app_unwatch_path", {});
        fs::remove_all(root_);
    }

    Answer call(std::string_view name, boost::json::object args, std::string_view window = "main") {
        Answer answer;
        // The callback writes to a local by reference, so a command has to respond before `invoke`
        // returns.
        CommandResponder responder([&](bool ok, std::string text) { answer = {ok, std::move(text)}; });
        EXPECT_TRUE(dispatcher_.invoke(name, args, window, responder));
        return answer;
    }

    Answer watch(std::string id, std::string path, bool recursive = true) {
        return call("app_watch_path", {{"watchId", id}, {"path", path}, {"recursive", recursive}});
    }

    // Reads the table itself, so a test can tell what a command changed apart from what it
    // answered.
    std::size_t watch_count() { return state_.lock().value()->watchers.size(); }

    std::string root_;
    // Declared before the state and the dispatcher, so it is destroyed after them and outlives the
    // watchers the state holds.
    RecordingSink sink_;
    ApiState state_;
    CommandDispatcher dispatcher_;
};

TEST_F(WatchCommandsTest, RefusesBadPathsBeforeBadIds) {
    const std::string bad_id = "watch_id may contain only letters, digits, hyphens, and underscores and cannot exceed "
                               "128 characters";
    struct Case {
        std::string id;
        std::string path;
        std::string message;
    };
    // The first case is wrong in both id and path and gets the path's message, which fixes the
    // order of the checks. The others have one fault each; the id of 129 characters is one past
    // the limit.
    const Case cases[] = {
        {"a.b", root_ + "/missing", "Watch path does not exist"},
        {"ok", root_ + "/file.txt", "Only directory paths can be watched"},
        {"", root_, bad_id},
        {"a.b", root_, bad_id},
        {std::string(129, 'a'), root_, bad_id},
        {"sp ace", root_, bad_id},
    };
    for (const Case& c : cases) {
        const Answer a = watch(c.id, c.path);
        EXPECT_FALSE(a.ok) << c.id;
        EXPECT_EQ(a.text, c.message) << c.id;
    }
    // A refused request leaves no entry behind.
    EXPECT_EQ(watch_count(), 0u);
    // Exactly 128 characters is still accepted.
    EXPECT_TRUE(watch(std::string(128, 'a') + "", root_).ok);
    EXPECT_TRUE(watch("Az09-_", root_).ok);
    EXPECT_EQ(watch_count(), 2u);
}

TEST_F(WatchCommandsTest, HoldsAtMost64WatchesAndReplacesById) {
    // All 64 watches name the same folder, so the limit counts ids and not distinct folders.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(watch("w" + std::to_string(i), root_, false).ok) << i;
    const Answer full = watch("w64", root_);
    EXPECT_FALSE(full.ok);
    EXPECT_EQ(full.text, "File watcher count cannot exceed 64");
    // The table is full, yet a known id is accepted: it replaces its entry and the count stays at
    // 64.
    EXPECT_TRUE(watch("w7", root_).ok);
    EXPECT_EQ(watch_count(), 64u);

    struct Case {
        boost::json::object args;
        std::size_t left;
    };
    // The cases run in order on one table: an unknown id leaves 64, w7 leaves 63, w7 again changes
    // nothing, and no id at all empties it. Repeating that on the empty table succeeds too.
    const Case unwatches[] = {{{{"watchId", "nobody"}}, 64}, {{{"watchId", "w7"}}, 63}, {{{"watchId", "w7"}}, 63},
                              {{}, 0},                        {{}, 0}};
    for (const Case& c : unwatches) {
        const Answer a = call("app_unwatch_path", c.args);
        EXPECT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.text, "null");
        EXPECT_EQ(watch_count(), c.left);
    }
}

TEST_F(WatchCommandsTest, SendsOneEventPerChangeToTheRegisteringWindow) {
    // Registers from a window other than the helper's default "main", so the window checked below
    // can only come from this call.
    ASSERT_TRUE(call("app_watch_path", {{"watchId", "docs"}, {"path", root_}, {"recursive", true}}, "second").ok);
    std::ofstream(root_ + "/new.txt") << "";
    ASSERT_EQ(std::rename((root_ + "/new.txt").c_str(), (root_ + "/renamed.txt").c_str()), 0);
    fs::remove(root_ + "/renamed.txt");
    // Three changes give four events, because the rename reports the old and the new path
    // separately.
    const auto events = sink_.wait_for(4);
    struct Expected {
        std::string kind;
        std::string path;
    };
    const Expected expected[] = {{"create", "/new.txt"}, {"rename", "/new.txt"}, {"rename", "/renamed.txt"},
                                 {"remove", "/renamed.txt"}};
    // Must stop the test on a mismatch, since the loop indexes `expected` by the number of events.
    ASSERT_EQ(events.size(), std::size(expected));
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].window, "second");
        EXPECT_EQ(events[i].name, "qv://app/watch_path");
        const boost::json::value want = {{"watch_id", "docs"},
                                         {"root", root_},
                                         {"kind", expected[i].kind},
                                         {"paths", boost::json::array{boost::json::value(root_ + expected[i].path)}}};
        // Boost.JSON objects keep insertion order, so comparing the serialized texts also checks
        // the order of the members.
        EXPECT_EQ(boost::json::serialize(events[i].payload), boost::json::serialize(want));
    }
}

TEST_F(WatchCommandsTest, ReplacedAndRemovedWatchesFallSilent) {
    fs::create_directories(root_ + "/one");
    fs::create_directories(root_ + "/two");
    ASSERT_TRUE(watch("w", root_ + "/one").ok);
    ASSERT_TRUE(watch("w", root_ + "/two").ok);  // the watch of "one" stops
    // The write to the replaced folder comes first, so an event from a watch still running there
    // would show up as a foreign root.
    std::ofstream(root_ + "/one/a") << "";
    std::ofstream(root_ + "/two/b") << "";
    auto events = sink_.wait_for(1);
    ASSERT_GE(events.size(), 1u);
    for (const SentEvent& event : events) EXPECT_EQ(event.payload.at("root").as_string(), root_ + "/two");

    ASSERT_TRUE(call("app_unwatch_path", {{"watchId", "w"}}).ok);
    const std::size_t seen = sink_.wait_for(0).size();
    std::ofstream(root_ + "/two/c") << "";
    // The absence of an event cannot be waited for, so the test allows a fixed time and then
    // compares the counts.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink_.wait_for(0).size(), seen);
}

}  // namespace
}  // namespace qv
