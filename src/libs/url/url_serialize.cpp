// Serialising a URL record: href, the URL class's getters and the origin.
#include "libs/url/url_parser.h"

namespace qv {

std::string UrlRecord::href(bool exclude_fragment) const {
    std::string out = scheme;
    out += ':';
    if (host) {
        out += "//";
        if (includes_credentials()) {
            out += username;
            if (!password.empty()) {
                out += ':';
                out += password;
            }
            out += '@';
        }
        out += *host;
        if (port) {
            out += ':';
            out += std::to_string(*port);
        }
    } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
        // "web+demo:/.//not-a-host/": without the "/." the path's empty
        // first segment would read back as an authority.
        out += "/.";
    }
    out += pathname();
    if (query) {
        out += '?';
        out += *query;
    }
    if (!exclude_fragment && fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

std::string UrlRecord::protocol() const { return scheme + ":"; }

std::string UrlRecord::host_and_port() const {
    if (!host) return {};
    std::string out = *host;
    if (port) {
        out += ':';
        out += std::to_string(*port);
    }
    return out;
}

std::string UrlRecord::hostname() const { return host.value_or(std::string()); }

std::string UrlRecord::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string UrlRecord::pathname() const {
    if (has_opaque_path) return path.empty() ? std::string() : path[0];
    std::string out;
    for (const std::string& segment : path) {
        out += '/';
        out += segment;
    }
    return out;
}

namespace {

// "?q" or "#f"; nothing for an absent or empty component.
std::string prefixed(char prefix, const std::optional<std::string>& component) {
    std::string out;
    if (component && !component->empty()) {
        out += prefix;
        out += *component;
    }
    return out;
}

}  // namespace

std::string UrlRecord::search() const { return prefixed('?', query); }

std::string UrlRecord::hash() const { return prefixed('#', fragment); }

UrlOrigin UrlRecord::origin() const {
    if (scheme == "blob") {
        // The origin of the URL the blob URL wraps, for the schemes whose
        // origins are tuples (file's is opaque).
        auto inner = url_parse(pathname());
        if (inner && (inner->scheme == "http" || inner->scheme == "https" || inner->scheme == "file"))
            return inner->origin();
        return UrlOrigin{};
    }
    if (scheme == "ftp" || scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss")
        return UrlOrigin{false, scheme, host.value_or(std::string()), port};
    return UrlOrigin{};
}

std::string UrlOrigin::serialize() const {
    if (opaque) return "null";
    std::string out = scheme;
    out += "://";
    out += host;
    if (port) {
        out += ':';
        out += std::to_string(*port);
    }
    return out;
}

}  // namespace qv
