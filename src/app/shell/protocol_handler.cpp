/*
 * Answers one request of the `qv` scheme from its URI and a view of the application's state. The
 * URI is split, its origin checked, its path decoded and then validated, in that order; only then
 * are the built-in pages tried, then the application's resources, then the static entry page as a
 * fallback. Each failure becomes a response: 403 for a wrong origin or a path leaving the root,
 * 400 for a malformed path, 404 for a resource that cannot be read.
 */
#include "app/shell/protocol_handler.h"

#include <cstdio>

#include "app/state/entry_url.h"
#include "bundle/resource_path.h"
#include "bundle/windows_path.h"
#include "lang/utf8_valid.h"
#include "runtime/env_settings.h"

namespace qv {

namespace {

constexpr std::string_view kInvalidPath = "Invalid resource path";

struct RequestTarget {
    std::string_view scheme;
    std::string_view host;
    std::string_view path;  // without query or fragment
};

// The URI's scheme, host and path as written; the webview hands them over
// already normalised.
std::optional<RequestTarget> split_uri(std::string_view uri) {
    const std::size_t colon = uri.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    RequestTarget target;
    target.scheme = uri.substr(0, colon);
    std::string_view rest = uri.substr(colon + 3);
    // Query and fragment go first, so that a slash inside them is not taken for the start of the
    // path. "app/a.js?v=/2" leaves "app/a.js": host "app", path "/a.js". The parts are views into
    // `uri`.
    rest = rest.substr(0, rest.find_first_of("?#"));
    const std::size_t slash = rest.find('/');
    target.host = rest.substr(0, slash);
    target.path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    return target;
}

// "%" and two hexadecimal digits become their byte; anything else stays.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A cut-off or non-hexadecimal escape fails the whole text, which the caller answers with
        // 400. "%41" at the end still passes: with i = 0 and size 3, 2 >= 3 is false.
        if (i + 2 >= text.size()) return std::nullopt;
        const auto high = hex_digit_value(static_cast<std::uint8_t>(text[i + 1]));
        const auto low = hex_digit_value(static_cast<std::uint8_t>(text[i + 2]));
        if (!high || !low) return std::nullopt;
        // "%2F" gives 2 << 4 | 15 = 47, the byte of "/".
        out += static_cast<char>(*high << 4 | *low);
        i += 2;
    }
    return out;
}

// Only plain names and "." below the application's root.
bool stays_below_root(std::string_view path) {
    const WindowsPath parsed = parse_windows_path(path);
    if (parsed.absolute()) return false;
    for (const auto& component : parsed.components)
        if (component.kind != PathComponentKind::Normal && component.kind != PathComponentKind::CurrentDir) return false;
    return true;
}

std::string_view without_leading_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    return text;
}

bool has_extension(std::string_view path) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // A leading dot does not count, so ".env" has no extension while "app.js" has one; "a.b/c" has
    // none, as only the last name is looked at.
    return dot != std::string_view::npos && dot > 0 && name != "..";
}

bool tracing() {
    // Read once, at the first request; a later change of the variable has no effect.
    static const bool on = env_setting_text("QV_APP_TRACE_PROTOCOL").value_or("") == "1";
    return on;
}

}  // namespace

ResourceResponse protocol_state_unavailable(const DesktopError& error) {
    return resource_error_response(500, "Desktop runtime unavailable: " + error.display_text());
}

ResourceResponse app_protocol_respond(std::string_view uri, const ProtocolView& view) {
    const auto target = split_uri(uri);
    // Only the application's own origin; there is no http form of it here.
    if (!target || target->scheme != "qv" || target->host != "app") return resource_error_response(403, kInvalidPath);
    auto decoded = percent_decode(without_leading_slashes(target->path));
    if (!decoded || !utf8_is_valid(*decoded)) return resource_error_response(400, kInvalidPath);
    std::string path = std::move(*decoded);
    if (!path.empty()) {
        // A NUL would end the path early in any call that takes a C string, so the name checked
        // and the name opened could differ.
        if (path.find('\0') != std::string::npos) return resource_error_response(400, kInvalidPath);
        if (!stays_below_root(path)) return resource_error_response(403, kInvalidPath);
    } else if (view.mode == "static") {
        path = std::string(without_leading_slashes(view.entry));
    }
    if (tracing()) {
        const std::string line = "qv:// request: " + std::string(uri) + " -> " + path + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    // The built-in pages come before the application's resources, so a resource of the same name
    // cannot replace them. Without a stored error page, its path is looked up like any other.
    if (path == kErrorPagePath && view.error_page) return html_ok_response(*view.error_page);
    if (path == kOverlayPagePath) return html_ok_response(screen_overlay_page_html());
    auto bytes = app_source_read(view.source, path);
    if (bytes) return resource_response(path, std::move(bytes.value()));
    const std::string_view entry = without_leading_slashes(view.entry);
    // Lets a static application route in the page: a missing "settings/profile" gets the entry
    // page, while a missing "app.js" stays a 404. The last test avoids reading the entry a second
    // time.
    if (view.mode == "static" && !path.empty() && !has_extension(path) && !entry.empty() && path != entry) {
        auto page = app_source_read(view.source, entry);
        if (page) return resource_response(entry, std::move(page.value()));
    }
    // Reports the failure of the path asked for, even when the entry page was tried after it.
    return resource_error_response(404, "Resource `" + path + "` does not exist or cannot be read: " +
                                            bytes.error().display_text());
}

}  // namespace qv
