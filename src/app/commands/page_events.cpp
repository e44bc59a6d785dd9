#include "app/commands/page_events.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace qv {

std::string page_event_script(std::string_view name, std::string_view payload_json) {
    // The name as a JSON string literal; "</script>" cannot end anything
    // here, the text is evaluated, not parsed as HTML.
    const std::string quoted = boost::json::serialize(boost::json::string(name));
    std::string script = "window.dispatchEvent(new CustomEvent(";
    script += quoted;
    script += ", { detail: ";
    script += payload_json;
    script += " }));";
    return script;
}

}  // namespace qv
