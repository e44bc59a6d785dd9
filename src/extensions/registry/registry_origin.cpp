/*
 * Checks a text as the registry's origin by parsing it and refusing other schemes, http off
 * loopback, credentials and anything beyond host and port. What passes is rebuilt from the parsed
 * parts, not returned as typed. The base address puts the setting or the default through the same
 * check before the API path is added.
 */
#include "extensions/registry/registry_origin.h"

#include "libs/url/url_parser.h"
#include "runtime/env_settings.h"

namespace qv {
namespace {

// Goes by the kind the parser gave the host, so a domain name that merely begins with "127." does
// not pass as loopback.
bool is_loopback_host(const UrlRecord& url) {
    if (!url.host) return false;
    const std::string& host = *url.host;
    if (url.host_kind == UrlHostKind::Ipv4) return host.starts_with("127.");
    if (url.host_kind == UrlHostKind::Ipv6) return host == "[::1]";
    return url.host_kind == UrlHostKind::Domain && host == "localhost";
}

}  // namespace

Result<std::string> registry_origin_from(std::string_view text) {
    auto refused = [&](std::string_view why) {
        return fail(std::string(kRegistrySetting) + " must be an https origin such as " +
                    std::string(kDefaultRegistryOrigin) + " (http only on a loopback host): `" + std::string(text) +
                    "` " + std::string(why));
    };
    auto parsed = url_parse(text);
    if (!parsed) return refused("is not an absolute URL");
    const UrlRecord& url = parsed.value();
    if (url.scheme != "https" && url.scheme != "http") return refused("has another scheme");
    if (url.scheme == "http" && !is_loopback_host(url)) return refused("uses http on a host that is not loopback");
    if (url.includes_credentials()) return refused("holds credentials");
    if (url.pathname() != "/" || url.query || url.fragment) return refused("has a path, query or fragment");
    return url.origin().serialize();
}

Result<std::string> registry_base_address() {
    const auto setting = env_setting_text(kRegistrySetting);
    // An empty setting counts as unset.
    auto origin = registry_origin_from(setting && !setting->empty() ? *setting : kDefaultRegistryOrigin);
    if (!origin) return origin;
    return origin.value() + std::string(kRegistryApiPath);
}

}  // namespace qv
