/*
 * Runs one screen selection from start to end on the calling thread. start_screen_selection
 * registers a session that holds the sending end of a one-shot channel, captures the monitors,
 * opens an overlay per frame and sleeps on the receiving end. complete_selection or
 * cancel_selection takes the sender out of the session, and sending wakes the waiter, which then
 * closes the windows. The session sits behind the lock of ScreenState, which is taken for short
 * steps and left free during the capture, the window calls and the wait, so that overlay commands
 * can get in.
 */
#include "app/commands/screen_session.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "libs/url/url_parser.h"

namespace qv {

// Held by both ends through a shared pointer, so it lasts until the later of them goes. Each flag
// tells one end that the other has gone.
struct OutcomeSlot {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<SelectionOutcome> outcome;  // the rest under mutex
    bool sender_gone = false;
    bool receiver_gone = false;
};

OutcomeSender::~OutcomeSender() {
    // A moved-from sender has a null slot. The sender is moved several times on its way into the
    // session, and those emptied objects must leave here before the slot is used.
    if (!slot_) return;
    std::lock_guard lock(slot_->mutex);
    slot_->sender_gone = true;
    slot_->changed.notify_all();
}

bool OutcomeSender::send(const SelectionOutcome& outcome) {
    std::lock_guard lock(slot_->mutex);
    if (slot_->receiver_gone) return false;
    slot_->outcome = outcome;
    slot_->changed.notify_all();
    return true;
}

OutcomeReceiver::~OutcomeReceiver() {
    if (!slot_) return;
    std::lock_guard lock(slot_->mutex);
    // Needs no notification: the sending end does not wait, it reads this flag in send.
    slot_->receiver_gone = true;
}

std::optional<SelectionOutcome> OutcomeReceiver::wait() {
    std::unique_lock lock(slot_->mutex);
    // A sender is destroyed soon after it sends, so both conditions may hold; the outcome is
    // returned all the same. The predicate also covers an outcome sent before the wait began, and
    // spurious wakeups.
    slot_->changed.wait(lock, [&] { return slot_->outcome || slot_->sender_gone; });
    return slot_->outcome;
}

std::pair<OutcomeSender, OutcomeReceiver> make_outcome_channel() {
    auto slot = std::make_shared<OutcomeSlot>();
    return {OutcomeSender(slot), OutcomeReceiver(slot)};
}

std::string_view selection_mode_text(SelectionMode mode) {
    return mode == SelectionMode::PickColor ? "pick_color" : "capture_area";
}

Result<ScreenState::Guard> lock_screen_state(ScreenState& state) {
    auto guard = state.lock();
    if (!guard) return fail("Screen-selector state is corrupted");
    return std::move(*guard);
}

// The pointer leads into the state's own slot, so it is valid only while the caller holds the lock
// and the session is not reset.
Result<SelectionSession*> check_selection_session(std::optional<SelectionSession>& slot, std::uint64_t id) {
    if (!slot) return fail("Screen-selection session has ended");
    if (slot->id != id) return fail("Screen-selection session has expired");
    return &*slot;
}

Result<FrameList> require_captured_frames(const SelectionSession& session) {
    if (!session.frames) return fail("Screen capture is not complete");
    return session.frames;
}

Result<void> complete_selection(std::optional<SelectionSession>& slot, const SelectionOutcome& outcome) {
    if (!slot) return fail("Screen-selection session has ended");
    std::optional<OutcomeSender> sender = std::move(slot->completion);
    // Moving from an optional leaves it engaged with an emptied value. Without the reset a second
    // completion would find a sender whose slot is null, and send would dereference it.
    slot->completion.reset();
    if (!sender) return fail("Screen-selection completion channel is unavailable");
    if (!sender->send(outcome)) return fail("Screen-selection result receiver is closed");
    return {};
}

// True means that a session with this id was still registered, even if its outcome had already
// been delivered; nothing is sent then. Windows that close after a pick can therefore call this
// without replacing the pick.
Result<bool> cancel_selection(ScreenState& state, std::uint64_t id) {
    auto guard = lock_screen_state(state);
    if (!guard) return fail(std::move(guard).error());
    std::optional<SelectionSession>& slot = (*guard)->session;
    if (!slot || slot->id != id) return false;
    std::optional<OutcomeSender> sender = std::move(slot->completion);
    slot->completion.reset();
    if (sender) sender->send({SelectionOutcome::Kind::Cancel});
    return true;
}

// The id check keeps a late call from removing a newer session. The reset also destroys a sender
// that was not used, which wakes a waiting receiver without an outcome.
bool end_selection_session(ScreenState& state, std::uint64_t id) {
    auto guard = state.lock();
    if (!guard) return false;
    std::optional<SelectionSession>& slot = (**guard).session;
    if (!slot || slot->id != id) return false;
    slot.reset();
    return true;
}

void close_overlays_and_wait(OverlayHost& host, const std::vector<std::string>& labels) {
    for (const std::string& label : labels)
        if (host.exists(label)) host.request_close(label);
    // Looks up to 20 times with 10 ms between, so it gives up after about 200 ms and returns even
    // if a window is still there.
    for (int look = 0; look < 20; ++look) {
        bool any = false;
        for (const std::string& label : labels) any = any || host.exists(label);
        if (!any) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {

// Removes the session on every way out of the routine.
struct SessionEnd {
    ScreenState& state;
    std::uint64_t id;
    ~SessionEnd() { end_selection_session(state, id); }
};

Result<std::uint64_t> register_session(ScreenState& state, SelectionMode mode, OutcomeSender sender) {
    auto guard = lock_screen_state(state);
    if (!guard) return fail(std::move(guard).error());
    ScreenFields& fields = **guard;
    if (fields.session) return fail("A screen color-picker or capture session is already in progress");
    // Zero is not given out as an id, and the counter wraps to 1 after the largest value. The
    // first session gets 1 and leaves 2 as the next.
    const std::uint64_t id = fields.next_session_id == 0 ? 1 : fields.next_session_id;
    fields.next_session_id = id == std::numeric_limits<std::uint64_t>::max() ? 1 : id + 1;
    // The frames start as null, which is how the overlay commands recognise an unfinished capture.
    fields.session = SelectionSession{std::move(sender), id, nullptr, mode};
    return id;
}

// Turns an exception from the capture into an ordinary failure. The frames become a shared
// constant list, so the session and the waiting routine can hold them without copying pixels.
Result<FrameList> capture_frames(MonitorSource& monitors) {
    try {
        auto frames = capture_all_monitors(monitors);
        if (!frames) return fail(std::move(frames).error());
        return FrameList(std::make_shared<const std::vector<CapturedFrame>>(std::move(frames.value())));
    } catch (const std::exception& error) {
        return fail(std::string("Screen capture task ended unexpectedly: ") + error.what());
    }
}

Result<void> install_frames(ScreenState& state, std::uint64_t id, const FrameList& frames) {
    auto guard = lock_screen_state(state);
    if (!guard) return fail(std::move(guard).error());
    // The lock was free during the capture, so the session is looked up again by its id rather
    // than through a kept pointer.
    auto session = check_selection_session((*guard)->session, id);
    if (!session) return fail(std::move(session).error());
    if (session.value()->frames) return fail("Captured frames are already installed for the screen-selection session");
    session.value()->frames = frames;
    return {};
}

// Session 3 on monitor 1 gives "qv-screen-overlay-3-1". open_overlays and focus_primary both rely
// on this form.
std::string overlay_label(std::uint64_t id, std::uint64_t monitor) {
    return std::string(kOverlayLabelPrefix) + std::to_string(id) + "-" + std::to_string(monitor);
}

// Counts the session's overlays still there; the last to go cancels the
// session, which then ends as any cancelled one.
struct OverlayCount {
    std::atomic<std::size_t> alive{0};
};

Result<std::vector<std::string>> open_overlays(OverlayHost& host, ScreenState& state, std::uint64_t id,
                                               SelectionMode mode, const std::vector<CapturedFrame>& frames) {
    std::vector<std::string> created;
    auto count = std::make_shared<OverlayCount>();
    // The closing hyphen keeps sessions apart: the prefix for session 1 does not match a label of
    // session 12.
    const std::string prefix = std::string(kOverlayLabelPrefix) + std::to_string(id) + "-";
    auto abandon = [&](std::string message) -> Result<std::vector<std::string>> {
        close_overlays_and_wait(host, host.labels_with_prefix(prefix));
        return fail(std::move(message));
    };
    for (const CapturedFrame& frame : frames) {
        // The spec points at an element of the caller's frame list, so that list must outlast the
        // overlays.
        OverlaySpec spec{overlay_label(id, frame.index),
                         "qv://app/__qv_screen_overlay.html#session_id=" + std::to_string(id) +
                             "&monitor_index=" + std::to_string(frame.index) + "&mode=" +
                             std::string(selection_mode_text(mode)),
                         frame.overlay_x,
                         frame.overlay_y,
                         frame.monitor_width,
                         frame.monitor_height,
                         &frame};
        if (auto parsed = url_parse(spec.url); !parsed)
            return abandon("Failed to construct the screen-selector URL: " +
                           std::string(url_parse_error_message(parsed.error())));
        // Counted before create, because the window's callback may run as soon as the window
        // exists. A failed create takes the count back below without cancelling.
        count->alive.fetch_add(1);
        auto made = host.create(spec, [count, &state, id] {
            // fetch_sub returns the value before the subtraction, so 1 identifies the last
            // overlay.
            if (count->alive.fetch_sub(1) == 1) (void)cancel_selection(state, id);
        });
        if (!made) {
            count->alive.fetch_sub(1);
            return abandon("Failed to create the screen-selection overlay: " + made.error());
        }
        created.push_back(spec.label);
        if (auto moved = host.set_position(spec.label, spec.x, spec.y); !moved)
            return abandon("Failed to set the screen-selection overlay position: " + moved.error());
        if (auto sized = host.set_size(spec.label, spec.width, spec.height); !sized)
            return abandon("Failed to set the screen-selection overlay size: " + sized.error());
    }
    // Windows are shown only after all of them have been created, placed and sized, so a failure
    // in those steps shows none.
    for (const std::string& label : created)
        if (auto shown = host.show(label); !shown) {
            close_overlays_and_wait(host, created);
            return fail("Failed to show the screen-selection overlay: " + shown.error());
        }
    return created;
}

void focus_primary(OverlayHost& host, const std::vector<std::string>& labels, const std::vector<CapturedFrame>& frames) {
    for (const std::string& label : labels)
        for (const CapturedFrame& frame : frames) {
            // The hyphen is part of the match: "-1" fits a label ending in "-3-1" but not one
            // ending in "-3-11".
            const std::string ending = "-" + std::to_string(frame.index);
            if (frame.primary && label.size() >= ending.size() &&
                label.compare(label.size() - ending.size(), ending.size(), ending) == 0) {
                host.focus(label);
                return;
            }
        }
}

}  // namespace

Result<SelectionResult> start_screen_selection(OverlayHost& host, MonitorSource& monitors, ScreenState& state,
                                               SelectionMode mode) {
    auto [sender, receiver] = make_outcome_channel();
    auto id = register_session(state, mode, std::move(sender));
    if (!id) return fail(std::move(id).error());
    // Declared right after registration, so each return below frees the slot for the next session.
    SessionEnd end{state, id.value()};
    auto frames = capture_frames(monitors);
    if (!frames) return fail(std::move(frames).error());
    if (auto installed = install_frames(state, id.value(), frames.value()); !installed)
        return fail(std::move(installed).error());
    auto labels = open_overlays(host, state, id.value(), mode, *frames.value());
    if (!labels) return fail(std::move(labels).error());
    focus_primary(host, labels.value(), *frames.value());
    // A cancel that came before the overlays opened is already in the channel, and the wait then
    // returns at once.
    std::optional<SelectionOutcome> outcome = receiver.wait();
    if (!outcome) {
        close_overlays_and_wait(host, labels.value());
        return fail("Screen-selection session was interrupted unexpectedly");
    }
    // The wait can end while the overlay command that delivered the outcome has yet to answer its
    // page, so closing that window is put off by 30 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    close_overlays_and_wait(host, labels.value());
    return SelectionResult{*outcome, frames.value()};
}

}  // namespace qv
