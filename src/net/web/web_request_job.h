// The job that answers a request with its site's entry script, run on a
// blocking-pool thread: it builds the request object `web`, runs the entry
// in a request Vm of its own (made fresh, compiling through the thread's
// compile cache, and destroyed before the job returns) and reads back what
// the script left for the response. Only texts cross back.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "net/web/web_request_data.h"
#include "net/web/web_sent_file.h"
#include "net/web/web_site_state.h"
#include "vm/web_response.h"

namespace qv {

struct WebJobResult {
    std::string body;
    WebResponseControl control;
    std::optional<WebTextPairs> cookies;  // `web.cookie` as left, when an Object
    std::string session_json;  // `web.session` as JSON ("null" without one; empty when it has no JSON form)
    WebSentFile sent_file;     // the file `send_file` named, opened beside the script
};

// A job that failed: what the script printed before, and the report (or any
// other error text).
struct WebJobFailure {
    std::string output;
    std::string report;
    // The output, a line end when it does not end with one, the report.
    std::string text() const;
};

using WebJobReply = std::variant<WebJobResult, WebJobFailure>;

// Runs the site's entry script for the request, on the calling thread, and
// opens the file it chose to send.
WebJobReply web_request_run(const SiteState& site, const WebRequestData& data);

}  // namespace qv
