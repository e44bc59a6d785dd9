// The routing tree of one web service, built when it starts and fixed for
// its life. Site routers are tried in configuration order (a site with
// domains gives one router per domain, each behind a host filter); in each,
// the static route (GET and HEAD under its pattern) comes before the
// catch-all route to the entry script (GET, POST, PUT, DELETE, PATCH, HEAD,
// OPTIONS). The session layer wraps every request that reaches a route; the
// error catcher answers a bodiless 404 with "QV 404".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "net/web/web_exchange.h"
#include "net/web/web_route_pattern.h"
#include "net/web/web_session.h"
#include "net/web/web_site_config.h"
#include "net/web/web_static_files.h"

namespace qv {

class WebRouter : public std::enable_shared_from_this<WebRouter> {
public:
    // Loads each site's extensions and reads its static route; the first
    // failure is the service's start error.
    static Result<std::shared_ptr<const WebRouter>> build(const WebListenConfig& config, WebSessionLayer session);

    // Routes the exchange and fills its response; `done` runs once it is
    // complete (on the exchange's executor when a handler waited elsewhere).
    void serve(const std::shared_ptr<WebExchange>& exchange, WebDone done) const;

private:
    struct SiteRoute {
        std::optional<std::string> domain;  // the host filter
        SiteState state;
        std::optional<WebRoutePattern> static_route;  // none: no static route
        WebStaticFolder static_folder;
        std::optional<std::string> cache_control;
    };
    explicit WebRouter(WebSessionLayer session) : session_(std::move(session)) {}
    static Result<SiteRoute> build_site_router(const WebSiteConfig& site, std::optional<std::string> domain);
    void after_route(WebExchange& exchange) const;

    std::vector<SiteRoute> sites_;
    WebSessionLayer session_;
};

// The host part of a Host header ("[::1]" of "[::1]:80", "a" of "a:80")
// equals the domain (an IPv6 domain is also compared without brackets).
bool web_host_matches(std::string_view host, std::string_view domain);

// The error catcher: a bodiless error answer (the server's own error text
// counts as none) of a request other than HEAD gets a plain-text body,
// "QV 404" for 404.
void web_catch_errors(const WebRequest& request, WebResponse& response);

}  // namespace qv
