// Streamed HTTP requests for the page: http_stream_start registers a request
// under an id the page chooses and runs it in the background, one transfer
// handle of its own per stream; its progress reaches the starting window as
// "qv://http/stream" events numbered in order (start, headers, chunks, then
// exactly one of done, error or cancelled). A stored credential goes out as
// a bearer token added here, never through the page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "app/commands/command_args.h"
#include "app/commands/page_event_gate.h"
#include "app/commands/production_state.h"

namespace qv {

inline constexpr std::string_view kHttpStreamEvent = "qv://http/stream";
inline constexpr std::size_t kHttpStreamLimit = 8;
inline constexpr std::uint64_t kHttpStreamMaxBytes = 4000000;
inline constexpr std::uint64_t kHttpStreamChunkLimit = 16384;

struct HttpStreamOptions {
    std::string request_id;
    std::string url;
    std::string method = "POST";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string credential_id;
    std::uint64_t timeout_ms = 120000;
    std::uint64_t max_response_bytes = kHttpStreamMaxBytes;
};

// The `options` argument: an object of the fields above or an array of
// their values in that order.
Result<HttpStreamOptions> decode_http_stream_options(const CommandArgs& args);

struct HttpStreamStart {
    std::string request_id;
    std::uint64_t active_limit = kHttpStreamLimit;
    std::uint64_t max_response_bytes = 0;
};
boost::json::value to_json(const HttpStreamStart& start);

// The stream tasks still running, so that the end of the application can
// wait for them to let go of the state.
class HttpStreamTasks {
public:
    void started();
    void ended();
    // True when none runs any more within `limit`.
    bool wait_idle(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
};

// What a stream's task needs besides its options; all of it must outlive
// the task (`tasks` tells when it has ended).
struct HttpStreamContext {
    ProductionState* state;
    std::shared_ptr<PageEventGate> events;
    std::shared_ptr<HttpStreamTasks> tasks;
};

Result<HttpStreamStart> http_stream_start(const HttpStreamContext& context, const AppDataName& app_data_name,
                                          const std::string& window_label, HttpStreamOptions options);
// The "cancelled" event goes to `window_label`, whichever window started it.
Result<bool> http_stream_cancel(const HttpStreamContext& context, const std::string& window_label,
                                std::string_view request_id);

// The first line of an error text (without a trailing carriage return), at
// most 500 characters; "Streaming HTTP request failed" for an empty text.
std::string stream_error_message(std::string_view text);

// Whether a bearer token may go to `url`: https, or a loopback host.
bool bearer_allowed_for(std::string_view url);

}  // namespace qv
