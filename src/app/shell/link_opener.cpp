/*
 * Sorts navigations into those the window follows, those handed to the system and those refused,
 * from the address, the click and the application's own origins.
 */
#include "app/shell/link_opener.h"

#include <algorithm>

#include "app/shell/access_check.h"

namespace qv {

namespace {

// Gives "https" for "HTTPS:" and an empty string when there is no colon.
std::string lower_scheme(std::string_view url) {
    std::string scheme;
    for (char c : url) {
        if (c == ':') return scheme;
        scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return {};
}

bool own_page(std::string_view url, const std::vector<std::string>& own_origins) {
    if (url == "about:blank") return true;
    const auto origin = url_origin_text(url);
    return origin && std::find(own_origins.begin(), own_origins.end(), *origin) != own_origins.end();
}

}  // namespace

bool externally_openable(std::string_view url) {
    const std::string scheme = lower_scheme(url);
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

NavigationAction decide_navigation(const NavigationRequest& request, const std::vector<std::string>& own_origins) {
    const bool openable = externally_openable(request.url);
    const bool plain_left_click = request.link_click && request.mouse_button == 1 && !request.alt && !request.super;
    // Comes before the own-origin test, so a Ctrl click on an openable link to an own page leaves
    // the window too.
    if (openable && plain_left_click && (request.new_window || request.ctrl || request.shift))
        return NavigationAction::OpenExternally;
    if (request.new_window) return NavigationAction::Refuse;  // the window is the only one
    // Subframes may load any address; only the main frame is held to the own origins.
    if (!request.main_frame || own_page(request.url, own_origins)) return NavigationAction::Allow;
    return openable ? NavigationAction::OpenExternally : NavigationAction::Refuse;
}

}  // namespace qv
