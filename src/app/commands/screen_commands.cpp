/*
 * Connects the pages' JSON commands to the screen-selection session. The two page commands check
 * their options and the permission, then block a thread of their own in start_screen_selection
 * until the session ends, and build their answer from the frame it captured. The overlay commands
 * run meanwhile against the same ScreenState: sampling reads a pixel, while pick, capture and
 * cancel deliver the outcome that wakes the waiting thread. Colours and crops thus come from the
 * stored frames, not from the live screen.
 */
#include "app/commands/screen_commands.h"

#include <optional>
#include <thread>

#include "app/commands/command_support.h"
#include "app/commands/dispatcher.h"
#include "app/system/x11_monitors.h"
#include "vm/capabilities.h"

namespace qv {

namespace {

// `copy_to_clipboard` of the page commands' optional `options`.
Result<bool> copy_option(const CommandArgs& args, std::string_view record) {
    // Copying is the default: missing options, an empty object or a null member give true, and
    // only a literal false turns it off. So {"copy_to_clipboard": false} gives false and {} gives
    // true, while {"copy_to_clipboard": 0} is refused rather than converted.
    const boost::json::value* options = args.optional_member("options");
    if (!options) return true;
    if (!options->is_object())
        return fail(args.invalid("options", "invalid type: " + json_kind_text(*options) + ", expected struct " +
                                                std::string(record)));
    const boost::json::value* copy = options->get_object().if_contains("copy_to_clipboard");
    if (!copy || copy->is_null()) return true;
    if (!copy->is_bool())
        return fail(args.invalid("options", "invalid type: " + json_kind_text(*copy) + ", expected a boolean"));
    return copy->get_bool();
}

// The session's outcome when it is of `kind`, with the frame it names; none
// for any other outcome (a cancel).
struct Selected {
    SelectionOutcome outcome;
    FrameList frames;  // keeps the frame alive
    const CapturedFrame* frame = nullptr;
};

// Blocks until the session ends. An error and an empty optional mean different things here, so
// callers test the Result first and the optional second.
Result<std::optional<Selected>> run_selection(ScreenToolsContext& context, ScreenState& state, SelectionMode mode,
                                       SelectionOutcome::Kind kind) {
    auto source = context.monitors();
    auto selected = start_screen_selection(*context.overlays, *source, state, mode);
    if (!selected) return fail(std::move(selected).error());
    if (selected->outcome.kind != kind) return std::optional<Selected>();
    // The outcome names its monitor by index, so the frame is looked up in the list this session
    // captured, and that list travels with the pointer in Selected.
    auto frame = frame_for_monitor(*selected->frames, selected->outcome.monitor_index);
    if (!frame) return fail(std::move(frame).error());
    return std::optional<Selected>(Selected{selected->outcome, selected->frames, frame.value()});
}

Result<std::string> pick_color(const std::shared_ptr<ScreenToolsContext>& context, ScreenState& state, bool copy) {
    auto selected = run_selection(*context, state, SelectionMode::PickColor, SelectionOutcome::Kind::Pick);
    if (!selected) return fail(std::move(selected).error());
    // A cancel is not a failure: the page gets JSON null.
    if (!selected.value()) return std::string("null");
    const SelectionOutcome& outcome = selected.value()->outcome;
    auto color = sample_pixel(*selected.value()->frame, outcome.x, outcome.y);
    if (!color) return fail(std::move(color).error());
    // The write comes before the flag, so a failed write fails the whole command and the page is
    // not told of a copy that did not happen.
    if (copy) {
        if (auto written = context->write_clipboard_text(color->hex()); !written) return fail(std::move(written).error());
        color->clipboard = true;
    }
    return screen_color_json(color.value());
}

Result<std::string> capture_area(const std::shared_ptr<ScreenToolsContext>& context, ScreenState& state, bool copy) {
    auto selected = run_selection(*context, state, SelectionMode::CaptureArea, SelectionOutcome::Kind::Capture);
    if (!selected) return fail(std::move(selected).error());
    if (!selected.value()) return std::string("null");
    const SelectionOutcome& o = selected.value()->outcome;
    const CapturedFrame& frame = *selected.value()->frame;
    // overlay_capture checked the same rectangle before delivering it; the check is repeated here
    // before the numbers are used for the crop and the result.
    if (auto valid = validate_capture_selection(frame, o.x, o.y, o.width, o.height); !valid)
        return fail(std::move(valid).error());
    // Runs even when copy is off, so a failed crop fails the command in both cases.
    auto pixels = crop_frame(frame, o.x, o.y, o.width, o.height);
    if (!pixels) return fail(std::move(pixels).error());
    // The outcome's x and y are relative to one monitor's frame, while the result gives them as
    // desktop positions derived from that frame's origin. Width and height pass through unchanged.
    ScreenCaptureResult result{desktop_coordinate(frame.origin_x, o.x), desktop_coordinate(frame.origin_y, o.y),
                               o.width, o.height, false};
    if (copy) {
        // The pixels are moved into the image here and must not be read afterwards; the result
        // needs just the position and size.
        if (auto written = context->write_clipboard_image({o.width, o.height, std::move(pixels.value())}); !written)
            return fail("Failed to write to the image clipboard: " + written.error());
        result.clipboard = true;
    }
    return screen_capture_result_json(result);
}

using PageTool = Result<std::string> (*)(const std::shared_ptr<ScreenToolsContext>&, ScreenState&, bool);

// The session waits for the user without a limit: it runs on a thread of
// its own and answers the page when it ends.
CommandHandler page_tool(std::shared_ptr<ScreenToolsContext> context, ScreenState& state, std::string_view record,
                         PageTool tool) {
    // The handler outlives this function, so `record` must view text that lasts as long; the
    // registrations pass string literals. The state is held by reference, the context by a shared
    // pointer.
    return [context, &state, record, tool](const CommandCall& call, const CommandResponder& responder) {
        auto copy = copy_option(call.args, record);
        if (!copy) return responder.fail_with(std::move(copy).error());
        // Options and permission are settled before the thread starts, so a refused call is
        // answered at once and registers no session.
        if (auto allowed = require_screen_permission(); !allowed) return responder.fail_with(std::move(allowed).error());
        // Nothing joins this thread, so what it uses must be captured by value or, like the state,
        // outlive it.
        std::thread([context, &state, tool, copy = copy.value(), responder] {
            try {
                auto answer = tool(context, state, copy);
                if (answer) responder.succeed(std::move(answer.value()));
                else responder.fail_with(std::move(answer).error());
            } catch (const std::exception& error) {
                // An exception that leaves a thread's function ends the process, so it is turned
                // into the command's failure.
                responder.fail_with(error.what());
            }
        }).detach();
    };
}

// A position as the overlay page sends it: x and y are relative to the frame of monitor_index, and
// session_id ties the call to one session.
struct OverlayPoint {
    std::uint64_t session_id = 0;
    std::uint64_t monitor_index = 0;
    std::uint32_t x = 0, y = 0;
};

// Stops at the first bad member, so a call with several errors reports the earliest in the order
// sessionId, monitorIndex, x, y.
Result<OverlayPoint> overlay_point(const CommandArgs& args) {
    auto session = args.u64("sessionId");
    if (!session) return fail(std::move(session).error());
    auto monitor = args.u64("monitorIndex");
    if (!monitor) return fail(std::move(monitor).error());
    auto x = args.u32("x");
    if (!x) return fail(std::move(x).error());
    auto y = args.u32("y");
    if (!y) return fail(std::move(y).error());
    return OverlayPoint{session.value(), monitor.value(), x.value(), y.value()};
}

// After the arguments are decoded: the screen capability alone, then the
// lock, held until the command's work is done, and the checks the overlay
// commands share, which end at the frame of the point's monitor.
struct OverlayTarget {
    ScreenState::Guard guard;
    FrameList frames;  // keeps the frame alive
    const CapturedFrame* frame = nullptr;
};

// The id is compared before the mode, so an overlay left from an earlier session hears that its
// session expired. If session 4 picks a colour and a capture overlay of session 3 calls, the call
// fails on the id and not on the mode.
Result<OverlayTarget> overlay_target(ScreenState& state, const OverlayPoint& point, SelectionMode mode) {
    if (auto allowed = permission_check(Capability::Screen); !allowed) return fail(std::move(allowed).error());
    auto guard = lock_screen_state(state);
    if (!guard) return fail(std::move(guard).error());
    auto session = check_selection_session(guard.value()->session, point.session_id);
    if (!session) return fail(std::move(session).error());
    if (session.value()->mode != mode)
        return fail(mode == SelectionMode::PickColor ? "The current screen session is not in color-picker mode"
                                                     : "The current screen session is not in area-capture mode");
    // A session is registered before its capture finishes, so it can exist without frames.
    auto frames = require_captured_frames(*session.value());
    if (!frames) return fail(std::move(frames).error());
    auto frame = frame_for_monitor(*frames.value(), point.monitor_index);
    if (!frame) return fail(std::move(frame).error());
    // Moving the guard out hands the lock to the caller, who must not call cancel_selection, or
    // another function that takes the lock itself, while holding the target.
    return OverlayTarget{std::move(guard.value()), frames.value(), frame.value()};
}

// Reads a pixel without touching the sender, so it can be called repeatedly and the session stays
// open.
Result<std::string> overlay_sample(ScreenState& state, const CommandArgs& args) {
    auto point = overlay_point(args);
    if (!point) return fail(std::move(point).error());
    auto target = overlay_target(state, point.value(), SelectionMode::PickColor);
    if (!target) return fail(std::move(target).error());
    auto color = sample_pixel(*target->frame, point->x, point->y);
    if (!color) return fail(std::move(color).error());
    return screen_color_json(color.value());
}

Result<std::string> overlay_pick(ScreenState& state, const CommandArgs& args) {
    auto point = overlay_point(args);
    if (!point) return fail(std::move(point).error());
    auto target = overlay_target(state, point.value(), SelectionMode::PickColor);
    if (!target) return fail(std::move(target).error());
    // Checked before delivery because complete_selection uses up the sender: a bad point has to
    // fail while the session can still be completed.
    if (auto inside = check_pick_point(*target->frame, point->x, point->y); !inside)
        return fail(std::move(inside).error());
    const SelectionOutcome outcome{SelectionOutcome::Kind::Pick, point->x, point->y, 0, 0, point->monitor_index};
    // The target still holds the lock, so the session that was checked is the one completed. A
    // second pick in the same session finds no sender and fails.
    if (auto completed = complete_selection(target->guard->session, outcome); !completed)
        return fail(std::move(completed).error());
    return std::string("null");
}

Result<std::string> overlay_capture(ScreenState& state, const CommandArgs& args) {
    auto point = overlay_point(args);
    if (!point) return fail(std::move(point).error());
    // Decoded before overlay_target, so a malformed call fails without taking the lock.
    auto width = args.u32("width");
    if (!width) return fail(std::move(width).error());
    auto height = args.u32("height");
    if (!height) return fail(std::move(height).error());
    auto target = overlay_target(state, point.value(), SelectionMode::CaptureArea);
    if (!target) return fail(std::move(target).error());
    // As with a pick, a rejected rectangle leaves the sender in place and the user can drag again.
    if (auto valid = validate_capture_selection(*target->frame, point->x, point->y, width.value(), height.value());
        !valid)
        return fail(std::move(valid).error());
    const SelectionOutcome outcome{SelectionOutcome::Kind::Capture, point->x, point->y, width.value(), height.value(),
                                   point->monitor_index};
    if (auto completed = complete_selection(target->guard->session, outcome); !completed)
        return fail(std::move(completed).error());
    return std::string("null");
}

// Does not use overlay_target: cancel_selection takes the lock itself, and a cancel needs neither
// frames nor a matching mode. An ended or replaced session answers false instead of an error.
Result<std::string> overlay_cancel(ScreenState& state, const CommandArgs& args) {
    auto session = args.u64("sessionId");
    if (!session) return fail(std::move(session).error());
    if (auto allowed = permission_check(Capability::Screen); !allowed) return fail(std::move(allowed).error());
    auto cancelled = cancel_selection(state, session.value());
    if (!cancelled) return fail(std::move(cancelled).error());
    return std::string(cancelled.value() ? "true" : "false");
}

// The body receives the state by reference, so the state must outlive the handler.
CommandHandler overlay_command(ScreenState& state, Result<std::string> (*body)(ScreenState&, const CommandArgs&)) {
    return immediate([&state, body](const CommandCall& call) { return body(state, call.args); });
}

}  // namespace

void register_screen_commands(CommandDispatcher& dispatcher, ScreenState& state, ScreenToolsContext context) {
    if (!context.monitors) context.monitors = x11_monitor_source;
    // Shared by both page handlers and their threads, so the context lasts until the last of them
    // lets go.
    auto shared = std::make_shared<ScreenToolsContext>(std::move(context));
    dispatcher.set_handler("screen_pick_color", page_tool(shared, state, "PickColorOptions", pick_color));
    dispatcher.set_handler("screen_capture_area", page_tool(shared, state, "CaptureAreaOptions", capture_area));
    dispatcher.set_handler("screen_overlay_sample", overlay_command(state, overlay_sample));
    dispatcher.set_handler("screen_overlay_pick", overlay_command(state, overlay_pick));
    dispatcher.set_handler("screen_overlay_capture", overlay_command(state, overlay_capture));
    dispatcher.set_handler("screen_overlay_cancel", overlay_command(state, overlay_cancel));
}

}  // namespace qv
