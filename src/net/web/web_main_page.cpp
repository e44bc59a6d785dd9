// The request path of a site's entry script: the request is read on the
// connection's thread, its script runs as one job on the blocking pool
// (awaited under the I/O time limit, never blocking the connection's
// thread), and the job's texts become the response. A failure is answered
// 413 or 500; a 500's full report (the script's output so far and the
// error with its source line) goes to the server's standard error always,
// and in the body only to the clients QV_WEB_ERROR_DETAIL names (by
// default those on the loopback interface): others get the output so far
// and "Internal Server Error".
#include "net/web/web_main_page.h"

#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
#include <memory>
#include <utility>

#include "net/web/web_request_job.h"
#include "net/web/web_request_read.h"
#include "net/web/web_response_build.h"
#include "net/web/web_settings.h"
#include "runtime/blocking_pool.h"

namespace qv {
namespace {

bool is_loopback(const std::optional<SocketAddress>& address) {
    if (!address) return false;
    if (address->storage.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address->data());
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->storage.ss_family != AF_INET6) return false;
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address->data());
    const in6_addr& a = v6->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

bool shows_detail(const WebRequest& request) {
    const Result<WebErrorDetail>& detail = web_error_detail();
    const WebErrorDetail chosen = detail ? detail.value() : WebErrorDetail::Local;
    if (chosen == WebErrorDetail::All) return true;
    return chosen == WebErrorDetail::Local && is_loopback(request.remote);
}

void log_failure(const WebRequest& request, std::string_view report) {
    std::string line = "Web request `" + request.method + " " + request.path + "` failed: ";
    line += report;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// A failure of the route's run or of its response: 500, whatever its
// text says (the script's output may begin with anything).
void answer_failure(WebExchange& exchange, const WebJobFailure& failure) {
    const std::string text = failure.text();
    if (failure.over_limit) return web_error_answer(exchange.response, failure.report, true);
    log_failure(exchange.request, failure.report);
    if (shows_detail(exchange.request)) return web_error_answer(exchange.response, text, false);
    std::string body = failure.output;
    if (!body.empty() && !body.ends_with('\n')) body += '\n';
    web_error_answer(exchange.response, body + "Internal Server Error", false);
}

void answer_failure(WebExchange& exchange, std::string text) {
    answer_failure(exchange, WebJobFailure{std::string(), std::move(text)});
}

// A request its reading refused: 413 for the reading's texts of a request
// past a limit ("Web request ...", "Web upload ..."), else as any failure.
void answer_refused(WebExchange& exchange, std::string text) {
    const bool over_limit = web_error_is_over_limit(text);
    answer_failure(exchange, WebJobFailure{std::string(), std::move(text), over_limit});
}

// What the blocking pool tells routes apart by, to run the requests of
// quick routes ahead of slow ones when slow ones hold most of its threads.
std::uint64_t route_kind(const SiteState& site, const WebRequestData& request) {
    const std::hash<std::string_view> hash;
    std::uint64_t kind = hash(site.entry);
    for (std::string_view part : {std::string_view(request.method), std::string_view(request.url)})
        kind = (kind ^ hash(part)) * 0x9e3779b97f4a7c15ull;
    return kind == 0 ? 1 : kind;
}

}  // namespace

void web_main_page(const std::shared_ptr<WebExchange>& exchange, WebDone done) {
    if (!exchange->site) {
        answer_failure(*exchange, "Web state was not injected");
        return done();
    }
    const Result<WebSettings>& read = web_settings();
    if (!read) {
        answer_failure(*exchange, read.error());
        return done();
    }
    const WebSettings settings = read.value();
    auto site = std::make_shared<const SiteState>(*exchange->site);
    web_request_read(exchange, *site, settings,
                     [exchange, site, settings, done = std::move(done)](Result<WebRequestData> data) mutable {
        if (!data) {
            answer_refused(*exchange, std::move(data).error());
            return done();
        }
        auto request = std::make_shared<WebRequestData>(std::move(data).value());
        auto watch = std::make_shared<WebJobWatch>(io_default_timeout());
        const std::uint64_t kind = route_kind(*site, *request);
        blocking_pool_run<WebJobReply>(
            [site, request, settings, watch]() -> Result<WebJobReply> {
                // An url-encoded form is read here, off the connection's thread;
                // past its field limit it is refused as any over-limit request.
                if (auto form = web_request_form_fields(*request, settings); !form) {
                    std::string text = std::move(form).error();
                    const bool over_limit = web_error_is_over_limit(text);
                    return WebJobReply{WebJobFailure{std::string(), std::move(text), over_limit}};
                }
                return web_request_run(*site, *request, watch.get());
            },
            watch->limit(), exchange->io_context(),
            [exchange, settings, done = std::move(done)](Result<WebJobReply> reply) {
                if (!reply) {
                    answer_failure(*exchange, std::move(reply).error());
                } else if (auto* failure = std::get_if<WebJobFailure>(&reply.value())) {
                    answer_failure(*exchange, *failure);
                } else if (auto built = web_response_build(std::get<WebJobResult>(reply.value()), *exchange, settings);
                           !built) {
                    answer_failure(*exchange, std::move(built).error());
                }
                done();
            },
            // The client has its answer: the route's Vm stops at its next step.
            [watch] { watch->time_out(); }, kind);
    });
}

}  // namespace qv
