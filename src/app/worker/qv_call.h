// `qv_call`: a page's call of a global function of the main script, carried
// to the "qv-app-vm" worker and its answer back, with the
// "qv://backend/event" page event sent before the answer.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/state/app_state.h"
#include "app/state/vm_call.h"
#include "app/commands/page_events.h"

namespace qv {

inline constexpr std::string_view kBackendEventName = "qv://backend/event";

// The answer to the page: the function's result, or the failure text.
using QvCallAnswer = std::function<void(VmReply)>;

// Never waits: the call is queued and `answer` runs on the worker's thread
// once the function returned; a call refused before it was queued is
// answered on the calling thread before qv_call returns. The event goes to
// the calling window first, except when the application has no main script
// or its state cannot be read. `answer` must not wait for the window.
void qv_call(AppState& state, std::shared_ptr<PageEventSink> events, std::string window_label, std::string name,
             boost::json::value args, QvCallAnswer answer);

// The event's detail: {"name":..,"ok":..,"at":..}.
std::string backend_event_payload(std::string_view name, bool ok, std::uint64_t at_millis);

}  // namespace qv
