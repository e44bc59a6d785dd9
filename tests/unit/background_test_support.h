// What the stream and process command tests share: a sink that records the
// page events it is given, and the commands registered on a dispatcher
// with a temporary home.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "app/commands/background_commands.h"
#include "app/commands/page_events.h"
#include "production_test_support.h"

namespace qv::testing {

struct RecordedEvent {
    std::string window;
    std::string name;
    boost::json::object payload;
};

class RecordingSink final : public PageEventSink {
public:
    void send(std::string_view window, std::string_view name, std::string_view payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(window), std::string(name), boost::json::parse(payload).as_object()});
        changed_.notify_all();
    }
    std::vector<RecordedEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits (at most `limit`) until `done` holds for the events so far.
    bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(events_); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
};

class BackgroundCommandsTest : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        background = register_background_commands(dispatcher, state, sink, fixed_data_name("com.example.notes"));
    }
    void TearDown() override {
        if (background) background->exit_cleanup();  // none when the set-up skipped the test
        TempHome::TearDown();
    }

    // The answer's text, with "!" before a failure's.
    std::string call(std::string_view name, const std::string& args, std::string_view window = "main") {
        std::string out = "(none)";
        CommandResponder responder([&](bool ok, std::string text) { out = (ok ? "" : "!") + text; });
        EXPECT_TRUE(dispatcher.invoke(name, boost::json::parse(args), window, responder));
        return out;
    }

    ProductionState state;
    CommandDispatcher dispatcher;
    RecordingSink sink;
    std::shared_ptr<BackgroundCommands> background;
};

}  // namespace qv::testing
