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

void answer_failure(WebExchange& exchange, const WebJobFailure& failure) {
    const std::string text = failure.text();
    if (web_error_is_over_limit(text)) return web_error_answer(exchange.response, text, true);
    log_failure(exchange.request, failure.report);
    if (shows_detail(exchange.request)) return web_error_answer(exchange.response, text, false);
    std::string body = failure.output;
    if (!body.empty() && !body.ends_with('\n')) body += '\n';
    web_error_answer(exchange.response, body + "Internal Server Error", false);
}

void answer_failure(WebExchange& exchange, std::string text) {
    answer_failure(exchange, WebJobFailure{std::string(), std::move(text)});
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
            answer_failure(*exchange, std::move(data).error());
            return done();
        }
        auto request = std::make_shared<WebRequestData>(std::move(data).value());
        blocking_pool_run<WebJobReply>(
            [site, request, settings]() -> Result<WebJobReply> {
                if (auto form = web_request_form_fields(*request, settings); !form) return fail(std::move(form).error());
                return web_request_run(*site, *request);
            },
            io_default_timeout(), exchange->io_context(),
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
            });
    });
}

}  // namespace qv
