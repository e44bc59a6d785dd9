// The job that answers a request with its site's entry script, run on a
// blocking-pool thread: it builds the request object `web`, runs the entry
// in a request Vm of its own (made fresh, compiling through the thread's
// compile cache, and destroyed before the job returns) and reads back what
// the script left for the response. Only texts cross back.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "net/web/web_request_data.h"
#include "net/web/web_sent_file.h"
#include "net/web/web_site_state.h"
#include "vm/step_budget.h"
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
    // The request was past a limit of its reading (413, its text alone);
    // any other failure is the route's (500), whatever its text says.
    bool over_limit = false;
    // The output, a line end when it does not end with one, the report.
    std::string text() const;
};

using WebJobReply = std::variant<WebJobResult, WebJobFailure>;

// What the wait for a request's job shares with the job: once the wait's
// time limit has passed (and the client has been answered), the job's
// request Vm stops at its next step, or the job does not begin at all.
class WebJobWatch {
public:
    explicit WebJobWatch(std::chrono::milliseconds limit)
        : stop_(std::make_shared<RunStop>()), limit_(limit) {}
    // From the waiting side, once the limit has passed.
    void time_out() noexcept { stop_->stop(); }
    bool timed_out() const noexcept { return stop_->stopped(); }
    // What the job's Vm (and those it makes for templates) stop by.
    const std::shared_ptr<RunStop>& stop() const noexcept { return stop_; }
    std::chrono::milliseconds limit() const noexcept { return limit_; }

private:
    const std::shared_ptr<RunStop> stop_;
    const std::chrono::milliseconds limit_;
};

// Runs the site's entry script for the request, on the calling thread, and
// opens the file it chose to send. A
// run the watch stopped is reported on standard error ("Web request `{}`
// failed: ...", its place in the script with the limit's text).
WebJobReply web_request_run(const SiteState& site, const WebRequestData& data, WebJobWatch* watch = nullptr);

}  // namespace qv
