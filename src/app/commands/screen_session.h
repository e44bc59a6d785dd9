// The screen-selection session: one at a time, every monitor captured
// first, then an overlay window per monitor on which the user picks a
// point, drags a rectangle or cancels; the waiting page command receives
// exactly one outcome.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/screen_capture.h"
#include "lang/result.h"
#include "net/runtime/guarded_state.h"

namespace qv {

enum class SelectionMode { PickColor = 0, CaptureArea = 1 };
std::string_view selection_mode_text(SelectionMode mode);

struct SelectionOutcome {
    enum class Kind { Pick, Capture, Cancel };
    Kind kind = Kind::Cancel;
    std::uint32_t x = 0, y = 0, width = 0, height = 0;  // width and height: Capture only
    std::uint64_t monitor_index = 0;
};

// A one-shot channel of one outcome: the sending end delivers at most one;
// the receiving end learns when the sender went without sending.
struct OutcomeSlot;
class OutcomeSender {
public:
    explicit OutcomeSender(std::shared_ptr<OutcomeSlot> slot) : slot_(std::move(slot)) {}
    OutcomeSender(OutcomeSender&&) noexcept = default;
    OutcomeSender& operator=(OutcomeSender&&) noexcept = default;
    ~OutcomeSender();
    // False when the receiving end is gone.
    bool send(const SelectionOutcome& outcome);

private:
    std::shared_ptr<OutcomeSlot> slot_;
};
class OutcomeReceiver {
public:
    explicit OutcomeReceiver(std::shared_ptr<OutcomeSlot> slot) : slot_(std::move(slot)) {}
    OutcomeReceiver(OutcomeReceiver&&) noexcept = default;
    ~OutcomeReceiver();
    // None when the sender went without sending.
    std::optional<SelectionOutcome> wait();

private:
    std::shared_ptr<OutcomeSlot> slot_;
};
std::pair<OutcomeSender, OutcomeReceiver> make_outcome_channel();

using FrameList = std::shared_ptr<const std::vector<CapturedFrame>>;

struct SelectionSession {
    std::optional<OutcomeSender> completion;  // taken out to deliver the one outcome
    std::uint64_t id = 0;
    FrameList frames;  // none until the capture has finished
    SelectionMode mode = SelectionMode::PickColor;
};

struct ScreenFields {
    std::optional<SelectionSession> session;
    std::uint64_t next_session_id = 1;
};
using ScreenState = GuardedState<ScreenFields>;

Result<ScreenState::Guard> lock_screen_state(ScreenState& state);
Result<SelectionSession*> check_selection_session(std::optional<SelectionSession>& slot, std::uint64_t id);
Result<FrameList> require_captured_frames(const SelectionSession& session);
// The caller holds the lock.
Result<void> complete_selection(std::optional<SelectionSession>& slot, const SelectionOutcome& outcome);
Result<bool> cancel_selection(ScreenState& state, std::uint64_t id);
bool end_selection_session(ScreenState& state, std::uint64_t id);

inline constexpr std::string_view kOverlayLabelPrefix = "qv-screen-overlay-";
inline constexpr std::string_view kOverlayTitle = "ZI Dizudo Riraruza";

struct OverlaySpec {
    std::string label;
    std::string url;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    const CapturedFrame* frame = nullptr;  // lives until the overlay is gone
};

// The overlay windows, as the toolkit makes them. Failures are the
// toolkit's texts.
class OverlayHost {
public:
    virtual ~OverlayHost() = default;
    // `gone` runs once when the window has gone, however it went.
    virtual Result<void> create(const OverlaySpec& spec, std::function<void()> gone) = 0;
    virtual Result<void> set_position(const std::string& label, std::int32_t x, std::int32_t y) = 0;
    virtual Result<void> set_size(const std::string& label, std::uint32_t width, std::uint32_t height) = 0;
    virtual Result<void> show(const std::string& label) = 0;
    virtual void focus(const std::string& label) = 0;
    virtual std::vector<std::string> labels_with_prefix(const std::string& prefix) = 0;
    virtual bool exists(const std::string& label) = 0;
    virtual void request_close(const std::string& label) = 0;
};

void close_overlays_and_wait(OverlayHost& host, const std::vector<std::string>& labels);

struct SelectionResult {
    SelectionOutcome outcome;
    FrameList frames;
};

// Registers the session, captures, opens the overlays and waits for the
// outcome, with no time limit. When the last overlay goes away before an
// outcome, the session ends as cancelled.
Result<SelectionResult> start_screen_selection(OverlayHost& host, MonitorSource& monitors, ScreenState& state,
                                               SelectionMode mode);

}  // namespace qv
