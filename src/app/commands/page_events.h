// Page events: native code tells a page of something that happened by
// dispatching a CustomEvent on its window.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// "window.dispatchEvent(new CustomEvent({name}, { detail: {payload} }));"
// with the name written as a JSON string and `payload_json` as given.
std::string page_event_script(std::string_view name, std::string_view payload_json);

// Where commands send page events; the window fills it in.
class PageEventSink {
public:
    virtual ~PageEventSink() = default;
    // Evaluates the event's script in the window labelled `window_label`;
    // failures are ignored.
    virtual void send(std::string_view window_label, std::string_view name, std::string_view payload_json) = 0;
};

}  // namespace qv
