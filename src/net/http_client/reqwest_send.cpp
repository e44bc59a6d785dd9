// `send`: the request runs through the I/O bridge under its time limit while
// the script's thread waits; the answer becomes the response object here,
// on the thread that owns the values.
#include <chrono>
#include <cstdio>

#include "net/http_client/http_client_request.h"
#include "net/http_client/http_client_settings.h"
#include "net/http_client/http_url_text.h"
#include "net/http_client/reqwest_module.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

void apply_slow_call_rule(const RequestSpec& spec, Clock::time_point started) {
    const Result<HttpClientSettings>& settings = http_client_settings();
    if (!settings || settings.value().slow_ms == 0) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    const auto ms = static_cast<std::uint64_t>(elapsed < 0 ? 0 : elapsed);
    if (ms < settings.value().slow_ms) return;
    http_client_counters().slow_calls.fetch_add(1, std::memory_order_relaxed);
    const std::string line = slow_call_line(spec.method, spec.url, ms);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

Value response_object(HttpAnswer answer) {
    ObjectMap headers;
    for (auto& [name, value] : answer.headers) headers.set(name, Value::string(value));
    ObjectMap response;
    response.set("status", Value::integer(answer.status));
    response.set("body", Value::string(answer.body));
    response.set("headers", value_object_from_map(std::move(headers)));
    return value_object_from_map(std::move(response));
}

}  // namespace

Result<Value> reqwest_send(const RequestSpec& spec) {
    const Clock::time_point started = Clock::now();
    auto plan = std::make_shared<const HttpRequestPlan>(http_request_plan(spec));
    // The transfer runs inside the operation's start, on this thread, which
    // waits for it anyway; the runtime's timer cancels it at the limit.
    IoOperation<HttpAnswer> operation = [plan](IoContext&, const std::shared_ptr<IoCancellation>& cancel,
                                               IoDone<HttpAnswer> done) {
        Result<HttpAnswer> result = fail(std::string("HTTP request ended without a result"));
        try {
            result = http_client_request(*plan, *cancel);
        } catch (const std::bad_alloc&) {
            result = fail(std::string("out of memory"));
        } catch (const std::exception& e) {
            result = fail(std::string(e.what()));
        }
        done(std::move(result));
    };
    constexpr auto kMaxMs = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
    const std::chrono::milliseconds limit(static_cast<std::int64_t>(plan->limit_ms > kMaxMs ? kMaxMs : plan->limit_ms));
    Result<HttpAnswer> answer = io_block_on<HttpAnswer>(with_io_timeout<HttpAnswer>(limit, std::move(operation)));
    apply_slow_call_rule(spec, started);
    if (!answer) return fail(std::move(answer).error());
    return response_object(std::move(answer.value()));
}

}  // namespace qv
