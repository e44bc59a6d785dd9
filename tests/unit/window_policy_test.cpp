// The main window's decisions that need no window: its close policy, what
// page loads do, and where navigations go.
#include <gtest/gtest.h>

#include <sstream>

#include "app/shell/close_request.h"
#include "app/shell/link_opener.h"
#include "app/shell/page_load.h"

namespace qv {
namespace {

// All three fields are set under one lock, which is released on return. The handler under test
// takes the lock itself, so no guard may still be held when it is called. The state must not be
// poisoned yet.
void set_close_fields(ApiState& api, CloseMode mode, bool intercept, bool close_now) {
    auto guard = lock_api_state(api);
    (*guard)->close_mode = mode;
    (*guard)->close_intercept = intercept;
    (*guard)->close_now = close_now;
}

// As in set_close_fields, the lock result is used unchecked, so this is only for states that are
// not poisoned.
bool close_now_of(ApiState& api) {
    auto guard = lock_api_state(api);
    return (*guard)->close_now;
}

// The first four fields describe the state before the request, the rest what must come out of it.
// The rows below fill them by position, so a change of order here silently changes their meaning.
struct CloseCase {
    CloseMode mode;
    bool intercept;
    bool close_now;
    bool poisoned;
    CloseDecision decision;
    bool hidden;
    bool tray;
    bool event;
    bool close_now_after;
};

TEST(CloseRequest, FollowsTheCloseModeTheAllowanceAndTheIntercept) {
    // In Hide mode the window is hidden even with close_now set, and the flag survives. In Exit
    // mode close_now beats the intercept and is used up, so it ends false. Without it, the
    // intercept stops the close and sends the event. A poisoned state falls back to allowing the
    // close, even though Hide was set.
    const CloseCase cases[] = {
        {CloseMode::Exit, false, false, false, CloseDecision::Allow, false, false, false, false},
        {CloseMode::Hide, true, true, false, CloseDecision::Prevent, true, false, false, true},
        {CloseMode::Tray, false, false, false, CloseDecision::Prevent, true, true, false, false},
        {CloseMode::Exit, true, false, false, CloseDecision::Prevent, false, false, true, false},
        {CloseMode::Exit, true, true, false, CloseDecision::Allow, false, false, false, false},
        {CloseMode::Hide, true, false, true, CloseDecision::Allow, false, false, false, false},  // poisoned: exit
    };
    for (const auto& c : cases) {
        // Every row starts from a fresh state, because the handler may clear close_now and a
        // poisoned state cannot be used again.
        ApiState api;
        set_close_fields(api, c.mode, c.intercept, c.close_now);
        if (c.poisoned) api.poison_for_test();
        bool hidden = false, tray = false, released = false;
        std::string event;
        // The callbacks only record that they ran. The event's name and payload are joined with a
        // space, so a single comparison covers both, and an empty string means that no event was
        // sent.
        const CloseRequestWindow window{
            [&] { hidden = true; },
            [&] { tray = true; },
            [&](std::string_view name, std::string_view payload) { event = std::string(name) + " " + std::string(payload); },
            [&] { released = true; },
        };
        // The last two digits are the intercept and close_now flags: a trace ending in 11 has both
        // set, one ending in 10 only the intercept.
        SCOPED_TRACE(static_cast<int>(c.mode) * 100 + c.intercept * 10 + c.close_now);
        EXPECT_EQ(window_close_requested_handler(api, window), c.decision);
        EXPECT_EQ(hidden, c.hidden);
        EXPECT_EQ(tray, c.tray);
        EXPECT_EQ(event, c.event ? "qv://window/close_requested {}" : "");
        // The release callback goes with Allow and with nothing else. A window that is hidden or
        // kept open must not be released.
        EXPECT_EQ(released, c.decision == CloseDecision::Allow);
        if (!c.poisoned) {
            EXPECT_EQ(close_now_of(api), c.close_now_after);
        }
    }
}

TEST(CloseRequest, TheAllowanceLetsOneCloseThrough) {
    ApiState api;
    set_close_fields(api, CloseMode::Exit, true, true);
    // The fourth callback is left empty, and the first close is allowed all the same.
    const CloseRequestWindow window{[] {}, [] {}, [](std::string_view, std::string_view) {}, {}};
    EXPECT_EQ(window_close_requested_handler(api, window), CloseDecision::Allow);
    // The first request used up close_now, so the second one meets the intercept, which is still
    // on.
    EXPECT_EQ(window_close_requested_handler(api, window), CloseDecision::Prevent);
}

// Logs the window calls in one string, so that their order is checked along with their number. The
// callbacks keep a pointer to this object, which must therefore outlive the PageLoadWindow it
// returns.
struct Recorded {
    std::string calls;
    PageLoadWindow window(bool failing) {
        auto result = [failing](const char* what) -> Result<void> {
            if (failing) return fail(std::string(what) + " broke");
            return {};
        };
        // Each callback writes to the log before it returns its result, so calls that fail are
        // logged too.
        return {
            [this, result](bool on) { calls += on ? "decorations+ " : "decorations- "; return result("frame"); },
            [this, result](bool on) { calls += on ? "shadow+ " : "shadow- "; return result("shadow"); },
            [this, result] { calls += "show "; return result("map"); },
        };
    }
};

TEST(PageLoad, OpaqueWindowsShowAtTheStartTransparentOnesAfterTheFirstLoad) {
    struct Case {
        bool transparent, hide_titlebar;
        const char* after_start;
        const char* after_finish;
    } cases[] = {
        {false, false, "show ", "show decorations+ shadow+ show "},
        {true, false, "", "decorations+ shadow- show "},
        {false, true, "show ", "show decorations- shadow- show "},
        {true, true, "", "decorations- shadow- show "},
    };
    for (const auto& c : cases) {
        WindowConfig config;
        config.transparent = c.transparent;
        config.hide_titlebar = c.hide_titlebar;
        PageLoadState state;
        // The state is set up once per window and then carried through all the loads. It is what
        // lets the handler tell the first load from a reload.
        init_page_load_state(state, config);
        Recorded recorded;
        std::ostringstream errors;
        main_window_page_load_handler(state, LoadPhase::Started, recorded.window(false), errors);
        EXPECT_EQ(recorded.calls, c.after_start);
        main_window_page_load_handler(state, LoadPhase::Finished, recorded.window(false), errors);
        EXPECT_EQ(recorded.calls, c.after_finish);
        // Reloads repeat nothing.
        main_window_page_load_handler(state, LoadPhase::Started, recorded.window(false), errors);
        main_window_page_load_handler(state, LoadPhase::Finished, recorded.window(false), errors);
        EXPECT_EQ(recorded.calls, c.after_finish);
        EXPECT_EQ(errors.str(), "");
    }
}

TEST(PageLoad, FailuresAreReportedAndTheNextStepStillRuns) {
    PageLoadState state;
    init_page_load_state(state, WindowConfig{});
    Recorded recorded;
    std::ostringstream errors;
    main_window_page_load_handler(state, LoadPhase::Started, recorded.window(true), errors);
    main_window_page_load_handler(state, LoadPhase::Finished, recorded.window(true), errors);
    EXPECT_EQ(recorded.calls, "show decorations+ shadow+ show ");
    // There is one line for each failed call, in the order of the calls. The two failed shows have
    // different texts, so a reader can tell the loading screen from the final window.
    EXPECT_EQ(errors.str(),
              "Failed to show the main window loading screen: map broke\n"
              "Failed to apply main window border configuration: frame broke\n"
              "Failed to apply main window shadow configuration: shadow broke\n"
              "Failed to show the main window: map broke\n");
}

TEST(LinkOpener, KeepsOwnPagesAndSendsOtherOriginsAndMarkedClicksToTheSystem) {
    const std::vector<std::string> own = {"qv://app", "http://127.0.0.1:18280"};
    using A = NavigationAction;
    // Fields left out of a request keep their defaults, so the first rows are plain main-frame
    // navigations. The scheme is compared without regard to case. A marked click on an own page is
    // still allowed, whereas Alt or mouse button 2 turns an otherwise openable link into a
    // refusal.
    struct Case {
        NavigationRequest request;
        A expected;
    } cases[] = {
        {{.url = "qv://app/next.html"}, A::Allow},
        {{.url = "http://127.0.0.1:18280/x"}, A::Allow},
        {{.url = "about:blank"}, A::Allow},
        {{.url = "https://example.com/"}, A::OpenExternally},
        {{.url = "HTTPS://example.com/"}, A::OpenExternally},
        {{.url = "http://127.0.0.1:9/"}, A::OpenExternally},
        {{.url = "data:text/html,x"}, A::Refuse},
        {{.url = "file:///etc/passwd"}, A::Refuse},
        // Frames of a page load what they like.
        {{.url = "https://example.com/", .main_frame = false}, A::Allow},
        // The click rule: a new window, or Ctrl or Shift, on an openable link.
        {{.url = "mailto:a@example.com", .main_frame = false, .new_window = true, .link_click = true, .mouse_button = 1},
         A::OpenExternally},
        {{.url = "tel:123", .main_frame = false, .link_click = true, .mouse_button = 1, .ctrl = true}, A::OpenExternally},
        {{.url = "qv://app/x", .main_frame = false, .link_click = true, .mouse_button = 1, .shift = true},
         A::Allow},
        {{.url = "https://example.com/", .main_frame = false, .new_window = true, .link_click = true,
          .mouse_button = 1, .alt = true},
         A::Refuse},
        {{.url = "https://example.com/", .main_frame = false, .new_window = true, .link_click = true,
          .mouse_button = 2},
         A::Refuse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.request.url));
        EXPECT_EQ(decide_navigation(c.request, own), c.expected);
    }
}

}  // namespace
}  // namespace qv
