// Where native code sends a page event for one window: the window side
// dispatches it there as a DOM CustomEvent.
#pragma once

#include <string>
#include <string_view>

namespace qv {

class PageEventSink {
public:
    virtual ~PageEventSink() = default;
    // `payload_json` is the event's detail as compact JSON text. Called from
    // any thread; must not wait for the window.
    virtual void send_page_event(std::string_view event_name, std::string payload_json) = 0;
};

}  // namespace qv
