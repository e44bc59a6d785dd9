// The configuration of a web service as `net.listen` reads it from its
// `bind` and `sites` keys: every site's domains, folders, entry script,
// static files and TLS files, with the paths resolved against the calling
// script's folder and the project root. A site's keys never fail: a key of
// the wrong kind reads as its default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lang/result.h"
#include "lang/value.h"

namespace qv {

struct WebStaticConfig {
    bool enabled = false;  // the site has the key `static` at all
    std::string route = "/static/{**}";
    std::string path;  // resolved, display form
    std::string default_file = "index.html";
    bool list = false;
    std::string cache_control;             // empty: no Cache-Control header
    std::optional<std::uint64_t> chunk_size;  // none: the server's own read size
};

struct WebSiteConfig {
    std::vector<std::string> domains;  // normalised, configuration order; empty: any host
    std::string root;                  // resolved, display form
    std::string entry;                 // as configured
    std::string upload_temp;           // resolved, display form
    WebStaticConfig static_files;
    std::optional<std::pair<std::string, std::string>> ssl;  // certificate and key, resolved
};

struct WebListenConfig {
    std::string host;  // brackets removed
    std::uint16_t port = 0;
    std::vector<WebSiteConfig> sites;
    bool tls = false;  // the first site with both TLS files gave them
    std::string tls_cert;
    std::string tls_key;
};

// The host and port of a `bind` text, split at its last ":": "Listening
// address `{}` is missing a port", "Invalid port for listening address `{}`: {}".
struct WebBindAddress {
    std::string host;
    std::uint16_t port = 0;
};
Result<WebBindAddress> web_bind_address_parse(std::string_view bind);

// A configured domain as host routing compares it: trimmed, an IPv6 literal
// without brackets, a numeric port dropped; none when nothing is left.
std::optional<std::string> normalize_site_domain(const Value& domain);

// `bind` (default "0.0.0.0:8080") and `sites` of a web listen object; the
// error when the bind text is unusable or there is no site.
Result<WebListenConfig> web_listen_config_read(const Value& config, std::string_view script_dir,
                                               std::string_view project_root);

}  // namespace qv
