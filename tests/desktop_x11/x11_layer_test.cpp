// The X11 layer on a real X server: the monitors RandR reports, the root
// window's pixels as RGBA, and key grabs that xdotool's key presses reach,
// also through the screen capture and the shortcut commands above them.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/commands/page_events.h"
#include "app/commands/screen_capture.h"
#include "app/commands/shortcut_commands.h"
#include "app/system/x11_monitors.h"
#include "app/system/x11_shortcuts.h"
#include "platform/x11/x11_global_keys.h"
#include "platform/x11/x11_screen.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// ASSERT_EQ returns from this helper alone: a failing command marks the test as failed, but the
// test body carries on.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// The result is dereferenced unchecked, so pass only text that parses.
KeyCombination combination(std::string_view text) { return *parse_key_combination(text).combination; }

TEST(X11Screen, ReadsTheMonitorAndItsColours) {
    // The three channels differ (255, 128, 0), so a swapped channel order would show.
    run("xsetroot -solid '#FF8000'");
    std::string error;
    auto screen = X11Screen::open(error);
    ASSERT_TRUE(screen) << error;
    std::vector<X11Monitor> monitors;
    ASSERT_TRUE(screen->monitors(monitors, error)) << error;
    // The display must have exactly one monitor, 640 by 480.
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].width, 640u);
    EXPECT_EQ(monitors[0].height, 480u);
    X11Image image;
    ASSERT_TRUE(screen->capture(monitors[0], image, error)) << error;
    ASSERT_EQ(image.rgba.size(), 640u * 480 * 4);
    // Samples every 997th pixel. The step is a multiple of 4, so i stays on a red byte, and 997 is
    // no multiple of the width 640, so the sampled column shifts by 357 each time instead of
    // staying in one.
    for (std::size_t i = 0; i < image.rgba.size(); i += 4 * 997)
        ASSERT_EQ((std::vector<int>{image.rgba[i], image.rgba[i + 1], image.rgba[i + 2], image.rgba[i + 3]}),
                  (std::vector<int>{255, 128, 0, 255}));
    // A rectangle past the root window is the X server's refusal, not the end of the program.
    EXPECT_FALSE(screen->capture({600, 0, 100, 10, false}, image, error));
    EXPECT_NE(error.find("BadMatch"), std::string::npos) << error;
}

TEST(X11Screen, CapturesThroughTheMonitorSource) {
    run("xsetroot -solid '#0A0B0C'");
    auto source = x11_monitor_source();
    auto frames = capture_all_monitors(*source);
    ASSERT_TRUE(frames) << frames.error();
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_TRUE(frames.value()[0].primary);
    // Coordinates count from 0, so this is the bottom right pixel of 640 by 480.
    EXPECT_EQ(sample_pixel(frames.value()[0], 639, 479)->hex(), "#0A0B0C");
}

TEST(X11PixelLayout, ConvertsBothByteOrders) {
    // The fourth bytes differ (0x00 and 0xff), yet both pixels must come out with alpha 255: the
    // padding is not taken as alpha.
    const unsigned char lsb[8] = {0x30, 0x20, 0x10, 0x00, 0x03, 0x02, 0x01, 0xff};  // B G R X, two pixels
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(x11_pixels_to_rgba(lsb, 2, 1, 8, {}, out));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0x10, 0x20, 0x30, 255, 0x01, 0x02, 0x03, 255}));
    const unsigned char msb[4] = {0x00, 0x10, 0x20, 0x30};  // X R G B
    ASSERT_TRUE(x11_pixels_to_rgba(msb, 1, 1, 4, {32, true}, out));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0x10, 0x20, 0x30, 255}));
    EXPECT_FALSE(x11_pixels_to_rgba(msb, 1, 1, 4, {16}, out));
}

// What reaches a handler on another thread, in order.
template <class T>
class Arrivals {
public:
    void add(T item) {
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(item));
        // Wakes the waiting test thread, which checks the count again once the lock is free.
        changed_.notify_all();
    }
    // Waits until `count` have come, at most a few seconds.
    std::vector<T> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The count is tested before sleeping, so items that came earlier are not missed. After a
        // timeout the caller gets the shorter list, and its comparison fails. The list may also
        // hold more than `count` items, which lets tests notice extra ones.
        changed_.wait_for(lock, 5s, [&] { return seen_.size() >= count; });
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> seen_;
};

TEST(X11GlobalKeys, GrabbedKeysReachTheHandler) {
    // Declared before the keys, so it is destroyed after them and outlives the handler that refers
    // to it.
    Arrivals<std::pair<std::uint32_t, bool>> presses;
    std::string error;
    auto keys = X11GlobalKeys::open([&](std::uint32_t identity, bool pressed) { presses.add({identity, pressed}); }, error);
    ASSERT_TRUE(keys) << error;
    ASSERT_TRUE(keys->grab(combination("Ctrl+Shift+S"), error)) << error;
    // The ungrabbed combination goes first: if it leaked through, it would stand ahead of the
    // expected pair.
    run("xdotool key ctrl+s ctrl+shift+s");  // only the grabbed one comes
    const auto seen = presses.wait_for(2);
    const std::uint32_t id = combination("Ctrl+Shift+S").identity();
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, bool>>{{id, true}, {id, false}}));
    ASSERT_TRUE(keys->ungrab(combination("Ctrl+Shift+S"), error)) << error;
    run("xdotool key ctrl+shift+s");
    // Two items are already stored, so the wait below returns at once; this pause gives a stray
    // press time to arrive.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(presses.wait_for(2).size(), 2u);  // nothing more came
}

TEST(X11GlobalKeys, ACombinationAnotherClientHoldsIsRefused) {
    // A second connection counts as another client to the X server, even within one process.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_TRUE(other);
    const int keycode = XKeysymToKeycode(other, XK_F7);
    XGrabKey(other, keycode, ControlMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    // XGrabKey only queues its request. XSync waits until the server has handled it, so the grab
    // is held before the next client tries.
    XSync(other, False);
    std::string error;
    auto keys = X11GlobalKeys::open([](std::uint32_t, bool) {}, error);
    ASSERT_TRUE(keys) << error;
    EXPECT_FALSE(keys->grab(combination("Ctrl+F7"), error));
    EXPECT_EQ(error, "the key combination is already taken by another program");
    EXPECT_TRUE(keys->grab(combination("Alt+F7"), error)) << error;  // the other modifiers stay free
    // Closing the connection releases its grabs, so Ctrl+F7 is free again.
    XCloseDisplay(other);
    EXPECT_TRUE(keys->grab(combination("Ctrl+F7"), error)) << error;
}

class RecordingSink : public PageEventSink {
public:
    void send(std::string_view window, std::string_view name, std::string_view payload) override {
        // Joins the three parts into one owned string, so a test can compare a whole event at
        // once.
        events.add(std::string(window) + " " + std::string(name) + " " + std::string(payload));
    }
    Arrivals<std::string> events;
};

TEST(X11Shortcuts, APressReachesTheMainWindowOnce) {
    ShortcutState state;
    RecordingSink sink;
    auto facility = x11_shortcut_facility(state, sink);
    auto registered = shortcut_register(state, *facility, "save", "control+s");
    ASSERT_TRUE(registered) << registered.error();
    run("xdotool key ctrl+s");
    std::this_thread::sleep_for(100ms);  // the release comes too, and sends nothing
    // The whole list is compared, so a second event sent by the release would fail here.
    EXPECT_EQ(sink.events.wait_for(1),
              std::vector<std::string>{R"(main qv://shortcut/triggered {"shortcut_id":"save","accelerator":"control+s"})"});
    ASSERT_TRUE(shortcut_unregister_all(state, *facility));
}

}  // namespace
}  // namespace qv
