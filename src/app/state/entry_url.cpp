// Placeholder until the entry URL rules land: the static entry must exist,
// every other mode is taken as written.
#include "app/state/entry_url.h"

namespace qv {

std::string error_page_url() { return "qv://app/__qv_error__/error.html"; }

Result<std::string, DesktopError> entry_url_for_mode(const AppJson& config,
                                                     const std::optional<std::string>& service_address,
                                                     const std::function<bool(std::string_view)>& resource_exists) {
    if (config.app.mode == "static") {
        std::string_view entry = config.app.entry;
        while (!entry.empty() && entry.front() == '/') entry.remove_prefix(1);
        if (!resource_exists(entry)) return fail(DesktopError::config("entry resource does not exist: " + std::string(entry)));
        return "qv://app/" + (entry == "index.html" ? std::string() : std::string(entry));
    }
    return service_address.value_or(config.app.entry);
}

}  // namespace qv
