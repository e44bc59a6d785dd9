// Screen-selection sessions through the commands, on desktops the tests fill
// and overlay windows of a recording host: one session at a time, the
// overlays per monitor, pick, capture, cancel and their failures, and the
// end of a session whose last overlay went away.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "app/commands/dispatcher.h"
#include "app/commands/screen_commands.h"
#include "filled_monitors.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Runs screen-selection sessions through the command dispatcher, with windows that exist only as
// entries in a map. A command that opens a session answers when the session ends, so tests start
// it, wait until its overlays are shown, and then send overlay commands with the session's id,
// which counts from 1. Sessions call the host while the test thread looks on, so a mutex guards
// its records and a condition variable wakes the waiting test. Closing a window calls the callback
// given at its creation, which tells the session that an overlay went away.
class RecordingHost : public OverlayHost {
public:
    Result<void> create(const OverlaySpec& spec, std::function<void()> gone) override {
        std::lock_guard lock(mutex_);
        specs.push_back(spec);
        windows_[spec.label] = std::move(gone);
        return {};
    }
    Result<void> set_position(const std::string&, std::int32_t, std::int32_t) override { return {}; }
    Result<void> set_size(const std::string&, std::uint32_t, std::uint32_t) override { return {}; }
    Result<void> show(const std::string& label) override {
        std::lock_guard lock(mutex_);
        // Counts attempts over all sessions, failed ones too; a failed show is not recorded in
        // shown.
        if (++shows_ == fail_show_at) return fail("no screen");
        shown.push_back(label);
        changed_.notify_all();
        return {};
    }
    void focus(const std::string& label) override {
        std::lock_guard lock(mutex_);
        focused_ = label;
        changed_.notify_all();
    }
    // The focused overlay, once the session has given the focus.
    std::string wait_focused() {
        std::unique_lock lock(mutex_);
        // Focus is given separately from showing, so waiting for the overlays is not enough. After
        // 5 seconds the empty string comes back, and the test fails instead of hanging. The name
        // is not cleared between sessions.
        changed_.wait_for(lock, 5s, [&] { return !focused_.empty(); });
        return focused_;
    }
    std::vector<std::string> labels_with_prefix(const std::string& prefix) override {
        std::lock_guard lock(mutex_);
        std::vector<std::string> labels;
        for (const auto& [label, gone] : windows_)
            if (label.rfind(prefix, 0) == 0) labels.push_back(label);
        return labels;
    }
    bool exists(const std::string& label) override {
        std::lock_guard lock(mutex_);
        return windows_.count(label) != 0;
    }
    void request_close(const std::string& label) override { destroy(label); }

    // The window goes, as when the window manager closes it.
    void destroy(const std::string& label) {
        // The callback is moved out and called after the lock is released: it leads back into the
        // session, which may call this host, and one thread must not lock a std::mutex twice. The
        // window is erased first, so it no longer exists when the callback runs, and a second
        // close finds nothing and calls nothing.
        std::function<void()> gone;
        {
            std::lock_guard lock(mutex_);
            auto found = windows_.find(label);
            if (found == windows_.end()) return;
            gone = std::move(found->second);
            windows_.erase(found);
        }
        gone();
    }
    // Waits until `count` overlays were shown in all.
    std::vector<std::string> wait_shown(std::size_t count) {
        std::unique_lock lock(mutex_);
        // shown keeps the overlays of earlier sessions, so a second session on two monitors waits
        // for 4.
        changed_.wait_for(lock, 5s, [&] { return shown.size() >= count; });
        return shown;
    }

    // Tests read this without the mutex, after the overlays were shown or the command answered.
    std::vector<OverlaySpec> specs;
    std::vector<std::string> shown;
    int fail_show_at = 0;  // the failing show, from 1; 0: none

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::function<void()>> windows_;
    std::string focused_;
    int shows_ = 0;
};

// A command's reply: text is JSON when ok is true and the error message when it is false.
struct Answer {
    bool ok = false;
    std::string text;
};

// Holds the commands, their state and what they touch. The context points into this object, so a
// test has to settle each session it starts before it returns.
class ScreenSessions : public ::testing::Test {
protected:
    ScreenSessions() {
        ScreenToolsContext context;
        // The source is made anew at each use, so a test can change monitors between two commands.
        context.monitors = [this] { return std::make_unique<FilledMonitorSource>(monitors); };
        context.overlays = &host;
        context.write_clipboard_text = [this](const std::string& text) -> Result<void> {
            if (clipboard_fails) return fail("Write clipboard text failed: no owner");
            clipboard_text = text;
            return {};
        };
        context.write_clipboard_image = [this](const MonitorImage& image) -> Result<void> {
            clipboard_image = image;
            return {};
        };
        register_screen_commands(dispatcher, state, std::move(context));
    }

    std::future<Answer> start(const std::string& name, const std::string& args = "{}") {
        // Shared, because the answer may come long after start has returned. A second answer to
        // one command would throw in set_value.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        CommandResponder responder([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
        dispatcher.invoke(name, boost::json::parse(args), "main", responder);
        return future;
    }
    // For commands that finish by themselves. A session that waits for a selection needs start, as
    // the overlay commands have to run while it is open.
    Answer call(const std::string& name, const std::string& args) {
        auto future = start(name, args);
        EXPECT_EQ(future.wait_for(5s), std::future_status::ready) << name;
        return future.get();
    }
    static Answer settled(std::future<Answer>& future) {
        EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
        return future.get();
    }

    // The sizes and colours differ so that a mix-up shows: x = 6 exists on the first monitor and
    // is outside the second.
    std::vector<FilledMonitor> monitors{filled_monitor(-1920, 0, 8, 8, false, std::nullopt, 0x102030ffu),
                                        filled_monitor(0, 0, 6, 6, true)};
    RecordingHost host;
    ScreenState state;
    CommandDispatcher dispatcher;
    bool clipboard_fails = false;
    std::string clipboard_text;
    std::optional<MonitorImage> clipboard_image;
};

TEST_F(ScreenSessions, PicksAColourOnTheSecondMonitor) {
    auto picking = start("screen_pick_color");
    const auto shown = host.wait_shown(2);
    ASSERT_EQ(shown, (std::vector<std::string>{"qv-screen-overlay-1-0", "qv-screen-overlay-1-1"}));
    EXPECT_EQ(host.wait_focused(), "qv-screen-overlay-1-1");  // the primary monitor's
    EXPECT_EQ(host.specs[0].url, "qv://app/__qv_screen_overlay.html#session_id=1&monitor_index=0&mode=pick_color");
    EXPECT_EQ(host.specs[0].x, -1920);
    EXPECT_EQ(host.specs[0].width, 8u);

    // The refused start uses up no session id: the session after this one is number 2.
    const Answer second = call("screen_pick_color", "{}");
    EXPECT_EQ(second.text, "A screen color-picker or capture session is already in progress");
    const Answer sample = call("screen_overlay_sample", R"({"sessionId":1,"monitorIndex":0,"x":1,"y":2})");
    ASSERT_TRUE(sample.ok) << sample.text;
    EXPECT_EQ(boost::json::parse(sample.text).at("x"), -1919);
    EXPECT_EQ(boost::json::parse(sample.text).at("hex"), "#102030");
    // A failed pick leaves the session open for the next one.
    EXPECT_EQ(call("screen_overlay_pick", R"({"sessionId":1,"monitorIndex":1,"x":6,"y":0})").text,
              "Color-picker coordinates are outside the monitor bounds");
    EXPECT_TRUE(call("screen_overlay_pick", R"({"sessionId":1,"monitorIndex":1,"x":5,"y":5})").ok);
    EXPECT_EQ(call("screen_overlay_pick", R"({"sessionId":1,"monitorIndex":1,"x":5,"y":5})").text,
              "Screen-selection completion channel is unavailable");

    const Answer picked = settled(picking);
    ASSERT_TRUE(picked.ok) << picked.text;
    const auto color = boost::json::parse(picked.text);
    EXPECT_EQ(color.at("hex"), "#FF8000");
    EXPECT_EQ(color.at("x"), 5);
    EXPECT_EQ(color.at("clipboard"), true);
    EXPECT_EQ(clipboard_text, "#FF8000");
    EXPECT_TRUE(host.labels_with_prefix("qv-screen-overlay-").empty());
    // The session is over: its id has ended; a newer session's is another.
    EXPECT_EQ(call("screen_overlay_sample", R"({"sessionId":1,"monitorIndex":0,"x":0,"y":0})").text,
              "Screen-selection session has ended");
    auto next = start("screen_capture_area", R"({"options":{"copyToClipboard":false}})");
    host.wait_shown(4);
    // An old id is answered by what is going on: expired while another session is open, ended when
    // none is.
    EXPECT_EQ(call("screen_overlay_capture", R"({"sessionId":1,"monitorIndex":0,"x":0,"y":0,"width":2,"height":2})").text,
              "Screen-selection session has expired");
    EXPECT_EQ(call("screen_overlay_sample", R"({"sessionId":2,"monitorIndex":0,"x":0,"y":0})").text,
              "The current screen session is not in color-picker mode");
    // Cancelling with an old id is no error, but answers false and leaves session 2 alone.
    // Repeating a cancel still answers true.
    EXPECT_EQ(call("screen_overlay_cancel", R"({"sessionId":1})").text, "false");
    EXPECT_EQ(call("screen_overlay_cancel", R"({"sessionId":2})").text, "true");
    EXPECT_EQ(call("screen_overlay_cancel", R"({"sessionId":2})").text, "true");
    EXPECT_EQ(settled(next).text, "null");
}

TEST_F(ScreenSessions, CapturesAnAreaWithItsDesktopPosition) {
    auto capturing = start("screen_capture_area");
    host.wait_shown(2);
    EXPECT_EQ(call("screen_overlay_pick", R"({"sessionId":1,"monitorIndex":0,"x":0,"y":0})").text,
              "The current screen session is not in color-picker mode");
    EXPECT_EQ(call("screen_overlay_capture", R"({"sessionId":1,"monitorIndex":0,"x":7,"y":0,"width":2,"height":2})").text,
              "Capture selection is outside the monitor bounds");
    // 3 + 5 = 8 reaches the bottom edge exactly, and -1920 + 2 gives the -1918 below.
    EXPECT_TRUE(call("screen_overlay_capture", R"({"sessionId":1,"monitorIndex":0,"x":2,"y":3,"width":4,"height":5})").ok);
    const Answer captured = settled(capturing);
    EXPECT_EQ(captured.text, R"({"x":-1918,"y":3,"width":4,"height":5,"clipboard":true})");
    ASSERT_TRUE(clipboard_image);
    EXPECT_EQ(clipboard_image->width, 4u);
    EXPECT_EQ(clipboard_image->pixels.size(), 4u * 5 * 4);
    EXPECT_EQ(clipboard_image->pixels[0], 0x10);

    clipboard_image.reset();
    // The option is taken in both spellings, copyToClipboard in the test above and this one; left
    // out, the image is copied. The stored image was reset so that a copy would show.
    auto uncopied = start("screen_capture_area", R"({"options":{"copy_to_clipboard":false}})");
    host.wait_shown(4);
    EXPECT_TRUE(call("screen_overlay_capture", R"({"sessionId":2,"monitorIndex":1,"x":0,"y":0,"width":2,"height":2})").ok);
    EXPECT_EQ(settled(uncopied).text, R"({"x":0,"y":0,"width":2,"height":2,"clipboard":false})");
    EXPECT_FALSE(clipboard_image);
}

TEST_F(ScreenSessions, TheLastOverlayGoneCancelsTheSession) {
    auto picking = start("screen_pick_color");
    const auto shown = host.wait_shown(2);
    host.destroy(shown[0]);
    // The wait must run out, as a session may not end while an overlay is left.
    EXPECT_EQ(picking.wait_for(100ms), std::future_status::timeout);  // one overlay is still there
    host.destroy(shown[1]);
    EXPECT_EQ(settled(picking).text, "null");
    auto again = start("screen_pick_color");
    host.wait_shown(4);
    EXPECT_EQ(call("screen_overlay_cancel", R"({"sessionId":2})").text, "true");
    EXPECT_EQ(settled(again).text, "null");
}

TEST_F(ScreenSessions, FailuresEndTheSession) {
    host.fail_show_at = 2;
    const Answer failed = call("screen_pick_color", "{}");
    EXPECT_EQ(failed.text, "Failed to show the screen-selection overlay: no screen");
    EXPECT_TRUE(host.labels_with_prefix("qv-screen-overlay-").empty());  // the first one closed too

    // This fails before an overlay is made but has taken an id, so the session further down is
    // number 3.
    monitors.assign(17, FilledMonitor{});
    EXPECT_EQ(call("screen_capture_area", "{}").text, "Monitor count cannot exceed 16");
    EXPECT_EQ(host.specs.size(), 2u);  // no overlay for a failed capture

    monitors.assign(1, FilledMonitor{});
    clipboard_fails = true;
    auto picking = start("screen_pick_color", R"({"options":null})");
    // One overlay was shown before the failure above and one is shown now, which makes 2.
    host.wait_shown(2);
    EXPECT_TRUE(call("screen_overlay_pick", R"({"sessionId":3,"monitorIndex":0,"x":0,"y":0})").ok);
    // The pick itself succeeded; the clipboard's error goes to the command that opened the
    // session.
    EXPECT_EQ(settled(picking).text, "Write clipboard text failed: no owner");

    EXPECT_EQ(call("screen_pick_color", R"({"options":3})").text,
              "invalid args `options` for command `screen_pick_color`: invalid type: integer `3`, expected struct "
              "PickColorOptions");
    // Session 3 is over, yet the error is about x: arguments are checked before the session.
    EXPECT_EQ(call("screen_overlay_sample", R"({"sessionId":3,"monitorIndex":0,"x":-1,"y":0})").text,
              "invalid args `x` for command `screen_overlay_sample`: invalid value: integer `-1`, expected u32");
    state.poison_for_test();
    EXPECT_EQ(call("screen_overlay_cancel", R"({"sessionId":3})").text, "Screen-selector state is corrupted");
    EXPECT_EQ(call("screen_pick_color", "{}").text, "Screen-selector state is corrupted");
}

TEST(ScreenSessionIds, WrapPastTheLargestToOne) {
    ScreenState state;
    (*state.lock())->next_session_id = std::numeric_limits<std::uint64_t>::max();
    RecordingHost host;
    FilledMonitorSource source({FilledMonitor{}});
    // start_screen_selection blocks until there is an outcome, so the window has to be closed from
    // another thread.
    std::thread user([&] {
        const auto shown = host.wait_shown(1);
        host.destroy(shown.at(0));
    });
    auto selected = start_screen_selection(host, source, state, SelectionMode::PickColor);
    // Joined before the assertion, which may leave the test: destroying a std::thread that was not
    // joined ends the program.
    user.join();
    ASSERT_TRUE(selected) << selected.error();
    EXPECT_EQ(selected->outcome.kind, SelectionOutcome::Kind::Cancel);
    // The largest id is still used; the next is 1, so 0 is skipped.
    EXPECT_EQ(host.specs.at(0).label, "qv-screen-overlay-18446744073709551615-0");
    EXPECT_EQ((*state.lock())->next_session_id, 1u);
    EXPECT_FALSE((*state.lock())->session);
}

}  // namespace
}  // namespace qv
