/*
 * Works out the first address from the run mode, the configured entry and, in server mode, the
 * local service. Each successful result has passed through the URL parser, so callers get its
 * serialised form and not the raw text of app.json.
 */
#include "app/state/entry_url.h"

#include "libs/url/url_parser.h"

namespace qv {

namespace {

// The URL as the parser serialises it, or the error with its prefix.
Result<std::string, DesktopError> parsed_url(std::string_view text, const std::string& error_prefix) {
    auto url = url_parse(text);
    if (!url) return fail(DesktopError::config(error_prefix + std::string(url_parse_error_message(url.error()))));
    return url->href();
}

}  // namespace

std::string error_page_url() { return std::string(kAppPagesBase) + std::string(kErrorPagePath); }

Result<std::string, DesktopError> entry_url_for_mode(const AppJson& config,
                                                     const std::optional<std::string>& service_address,
                                                     const std::function<bool(std::string_view)>& resource_exists) {
    const AppInfo& app = config.app;
    // The running service's address takes precedence; app.entry is used when there is none.
    if (app.mode == "server") return parsed_url(service_address ? *service_address : app.entry, "Invalid server-mode URL: ");
    if (app.mode == "static") {
        std::string_view path = app.entry;
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
        if (!resource_exists(path)) return fail(DesktopError::config("entry resource does not exist: " + std::string(path)));
        const std::string url = std::string(kAppPagesBase) + (path == "index.html" ? std::string() : std::string(path));
        return parsed_url(url, "Invalid static entry URL: ");
    }
    if (app.mode != "remote") return fail(DesktopError::config("Unknown run mode: " + app.mode));
    auto url = url_parse(app.entry);
    if (!url)
        return fail(DesktopError::config("Invalid " + app.mode + " entry URL: " +
                                         std::string(url_parse_error_message(url.error()))));
    // Parsing alone accepts other schemes, so a remote entry is checked for http or https
    // afterwards.
    if (url->scheme != "http" && url->scheme != "https")
        return fail(DesktopError::config(app.mode + " mode entry must begin with http:// or https://"));
    return url->href();
}

}  // namespace qv
