// The job that answers a request with its site's entry script, run on a
// blocking-pool thread: it builds the request object `web`, runs the entry
// in a request Vm of its own (made fresh, compiling through the thread's
// compile cache, and destroyed before the job returns) and reads back what
// the script left for the response. Only texts cross back.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "net/web/web_request_data.h"
#include "net/web/web_site_state.h"
#include "vm/web_response.h"

namespace qv {

class Vm;

struct WebJobResult {
    std::string body;
    WebResponseControl control;
    std::optional<WebTextPairs> cookies;  // `web.cookie` as left, when an Object
    std::string session_json;  // `web.session` as JSON ("null" without one; empty when it has no JSON form)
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
    explicit WebJobWatch(std::chrono::milliseconds limit) noexcept : limit_(limit) {}
    // From the waiting side, once the limit has passed.
    void time_out() noexcept;
    // The job's Vm while it runs; attach is false when the time is out already.
    bool attach(Vm& vm) noexcept;
    void detach() noexcept;
    bool timed_out() const noexcept;
    std::chrono::milliseconds limit() const noexcept { return limit_; }

private:
    mutable std::mutex mutex_;
    Vm* vm_ = nullptr;
    bool timed_out_ = false;
    const std::chrono::milliseconds limit_;
};

// Runs the site's entry script for the request, on the calling thread. A
// run the watch stopped is reported on standard error ("Web request `{}`
// failed: ...", its place in the script with the limit's text).
WebJobReply web_request_run(const SiteState& site, const WebRequestData& data, WebJobWatch* watch = nullptr);

}  // namespace qv
