/*
 * Builds a fixed list of site routes from the configuration and sends each exchange to the first
 * one that accepts it. serve picks the route, loads the session, stores it with the site's state
 * in the exchange, and then answers from static files or hands over to web_main_page. Both ways
 * pass through after_route, which adds the session cookie, and then through the finishing step,
 * which fills empty errors, adds the date and calls `done`. A request that no route accepts skips
 * the session entirely.
 */
#include "net/web/web_router.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "libs/path/path_text.h"
#include "net/web/web_http_date.h"
#include "net/web/web_main_page.h"
#include "net/web/web_status.h"
#include "vm/host_hooks.h"

namespace qv {
namespace {

// A request with a method outside this list, such as TRACE, finds no route and ends as 404.
constexpr std::array<std::string_view, 7> kMainPageMethods = {"GET",   "POST", "PUT",    "DELETE",
                                                               "PATCH", "HEAD", "OPTIONS"};

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

Result<std::shared_ptr<ExtensionManager>> load_extensions(const std::string& root) {
    auto load = host_hooks().load_extension_manager;
    // Without an installed hook the site gets a null manager, which is not an error.
    if (!load) return std::shared_ptr<ExtensionManager>();
    return load(root);
}

}  // namespace

bool web_host_matches(std::string_view host, std::string_view domain) {
    std::string_view part = host;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        part = close == std::string_view::npos ? host : host.substr(0, close + 1);
        // For "[::1]:80" the part is "[::1]", so the domain "::1" matches here and "[::1]" at the
        // final comparison. Without a closing bracket the whole host is compared.
        if (part.size() >= 2 && part.back() == ']' && part.substr(1, part.size() - 2) == domain) return true;
    } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        part = host.substr(0, colon);
    }
    // The comparison is exact, including letter case. The port has been cut off, so a domain
    // written as "a:80" does not match the host "a:80".
    return part == domain;
}

Result<WebRouter::SiteRoute> WebRouter::build_site_router(const WebSiteConfig& site,
                                                          std::optional<std::string> domain) {
    SiteRoute route;
    route.domain = std::move(domain);
    // Runs once per route, so a site with two domains loads its extensions twice.
    auto extensions = load_extensions(site.root);
    if (!extensions) return fail(std::move(extensions).error());
    std::string entry = site.root;
    path_push(entry, site.entry);
    route.state = SiteState{site.root, std::move(entry), site.upload_temp, std::move(extensions).value()};

    const WebStaticConfig& s = site.static_files;
    // An enabled section with an empty path or route gives no static route and no error.
    if (s.enabled && !s.path.empty() && !s.route.empty()) {
        auto pattern = WebRoutePattern::parse(s.route);
        if (!pattern) return fail("Invalid static file route `" + s.route + "`: " + std::move(pattern).error());
        route.static_route = std::move(pattern).value();
        route.static_folder = WebStaticFolder{s.path, s.default_file, s.list, s.chunk_size};
        if (!blank(s.cache_control)) {
            // Checked at start, so that a bad value stops the service from starting rather than
            // spoiling later answers.
            if (!web_header_value_valid(s.cache_control))
                return fail(std::string("Invalid static file cache_control configuration: failed to parse header value"));
            route.cache_control = s.cache_control;
        }
    }
    return route;
}

Result<std::shared_ptr<const WebRouter>> WebRouter::build(const WebListenConfig& config, WebSessionLayer session) {
    // The constructor is private, which rules out make_shared. The router must be owned by a
    // shared_ptr, because serve calls shared_from_this.
    std::shared_ptr<WebRouter> router(new WebRouter(std::move(session)));
    for (const WebSiteConfig& site : config.sites) {
        std::vector<std::optional<std::string>> filters;
        // A site without domains still needs one route; its empty filter accepts every host, even
        // a request without a Host header.
        if (site.domains.empty()) filters.emplace_back();
        for (const std::string& domain : site.domains) filters.emplace_back(domain);
        for (auto& filter : filters) {
            auto route = build_site_router(site, std::move(filter));
            if (!route) return fail(std::move(route).error());
            router->sites_.push_back(std::move(route).value());
        }
    }
    return std::shared_ptr<const WebRouter>(std::move(router));
}

void web_catch_errors(const WebRequest& request, WebResponse& response) {
    const std::uint16_t status = response.status_or_ok();
    if (request.method == "HEAD" || status < 400 || status > 599) return;
    // An answer with its own file or text stays as it is, unless error_body marks that text as
    // replaceable.
    if (!response.error_body && (response.file || !response.body.empty())) return;
    response.file.reset();
    response.error_body = true;
    if (status == 404) {
        // For 404 a type set earlier survives, while the other errors below overwrite it.
        if (!response.headers.has("Content-Type")) response.headers.set("Content-Type", "text/plain; charset=utf-8");
        response.body = "QV 404";
        return;
    }
    response.headers.set("Content-Type", "text/plain; charset=utf-8");
    response.body = std::to_string(status) + " " + std::string(web_status_reason(status));
}

void WebRouter::after_route(WebExchange& exchange) const {
    // Added, not set, so that cookie lines written by the script remain. The session is the loaded
    // one unless the script run replaced it.
    if (exchange.session)
        exchange.response.headers.add("Set-Cookie",
                                      session_.cookie(*exchange.session, exchange.request.scheme == "https", unix_now()));
}

void WebRouter::serve(const std::shared_ptr<WebExchange>& exchange, WebDone done) const {
    const WebRequest& request = exchange->request;
    const SiteRoute* site = nullptr;
    std::optional<std::string> static_rest;
    for (const SiteRoute& candidate : sites_) {
        // A request without a Host header cannot reach a route that has a domain.
        if (candidate.domain && (!request.host || !web_host_matches(*request.host, *candidate.domain))) continue;
        if (candidate.static_route && (request.method == "GET" || request.method == "HEAD")) {
            // A failed match leaves this empty and falls through to the same site's entry script.
            // It therefore holds a value below only if the static route was chosen.
            static_rest = candidate.static_route->match(request.path);
            if (static_rest) {
                site = &candidate;
                break;
            }
        }
        // The first accepting route ends the search, so a site without domains listed first takes
        // these methods away from all sites after it.
        if (std::find(kMainPageMethods.begin(), kMainPageMethods.end(), request.method) != kMainPageMethods.end()) {
            site = &candidate;
            break;
        }
    }
    // Holds the exchange by shared_ptr, since the entry script may complete after serve has
    // returned.
    auto finish = [exchange, done = std::move(done)] {
        web_catch_errors(exchange->request, exchange->response);
        if (!exchange->response.headers.has("Date")) exchange->response.headers.set("Date", http_date_now());
        done();
    };
    if (!site) {
        exchange->response.status = 404;
        return finish();
    }

    // The session layer, then the site's state for the handler.
    std::vector<std::string_view> cookies;
    for (const auto& [name, value] : request.headers.lines())
        if (name == "cookie") cookies.push_back(value);
    exchange->session = session_.load(cookies, unix_now());
    exchange->site = site->state;

    if (static_rest) {
        WebResponse& response = exchange->response;
        web_static_answer(site->static_folder, request, *static_rest, response);
        const std::uint16_t status = response.status_or_ok();
        // Limited to successful and not-modified answers, so a 404 does not get the configured
        // caching.
        if (site->cache_control && (status == 200 || status == 206 || status == 304))
            response.headers.set("Cache-Control", *site->cache_control);
        // Must run before finish, because `done` marks the response as complete and a later header
        // would come too late.
        after_route(*exchange);
        return finish();
    }
    // Capturing the router by shared_ptr keeps it and its session layer alive until the handler
    // completes, even if the service lets go of it meanwhile.
    web_main_page(exchange, [router = shared_from_this(), exchange, finish = std::move(finish)]() mutable {
        router->after_route(*exchange);
        finish();
    });
}

}  // namespace qv
