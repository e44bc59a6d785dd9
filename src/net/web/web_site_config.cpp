/*
 * Turns the script value of a web listen call into a WebListenConfig. web_listen_config_read
 * parses the bind text first, then asks for at least one site, and lets a single SiteReader build
 * each site's settings. Errors come from those first two steps alone, since reading a site fills
 * in defaults instead of failing. Afterwards the listener takes its certificate and key from the
 * first site that has both.
 */
#include "net/web/web_site_config.h"

#include "lang/value_ops.h"
#include "lang/value_text.h"
#include "libs/path/path_text.h"
#include "net/module/net_config.h"
#include "vm/builtins.h"

namespace qv {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
    const std::size_t begin = s.find_first_not_of(kWhiteSpace);
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of(kWhiteSpace) - begin + 1);
}

// A port number as the integer parser describes what is wrong with it.
Result<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return fail(std::string("cannot parse integer from empty string"));
    std::string_view digits = text;
    // One leading plus is taken, so "+80" gives 80, while "+" alone and "-1" are reported as
    // invalid digits.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return fail(std::string("invalid digit found in string"));
    std::uint32_t n = 0;
    // Kept as a flag so that a bad character after the overflow still wins: "99999x" reports an
    // invalid digit, "99999" a number too large. Resetting n to 65536 also keeps n * 10 + 9 at
    // 655369 or less, far inside 32 bits.
    bool too_large = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail(std::string("invalid digit found in string"));
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        if (n > 65535) {
            too_large = true;
            n = 65536;  // stays above the range while the other digits are checked
        }
    }
    if (too_large) return fail(std::string("number too large to fit in target type"));
    return static_cast<std::uint16_t>(n);
}

class SiteReader {
public:
    SiteReader(std::string_view script_dir, std::string_view project_root)
        : script_dir_(script_dir), root_(project_root) {}

    WebSiteConfig read(const Value& site) const {
        WebSiteConfig c;
        for (const Value& domain : config_get_array(site, "domains"))
            if (auto normalised = normalize_site_domain(domain)) c.domains.push_back(std::move(*normalised));
        c.root = resolve(config_get_text_or(site, "root", "web/"));
        c.entry = config_get_text_or(site, "entry", "main.qv");
        read_static(site, c);
        c.upload_temp = resolve(config_get_text_or(sub_object(site, "upload"), "temp", "temp/"));
        const Value ssl = sub_object(site, "ssl");
        const std::string cert = config_get_text_or(ssl, "cert", "");
        const std::string key = config_get_text_or(ssl, "key", "");
        // TLS needs the pair: with only one of the two given, ssl stays empty and the site counts
        // as plain.
        if (!cert.empty() && !key.empty()) c.ssl = std::make_pair(resolve(cert), resolve(key));
        return c;
    }

private:
    // Against the calling script's folder and the project root, in display form.
    std::string resolve(std::string_view text) const {
        return path_display_string(resolve_script_path(text, root_, script_dir_));
    }

    static Value sub_object(const Value& site, std::string_view key) {
        return config_get(site, key).value_or(Value::null());
    }

    // Needs c.root already resolved, because the fallback folder is built from it.
    void read_static(const Value& site, WebSiteConfig& c) const {
        WebStaticConfig& s = c.static_files;
        const std::optional<Value> given = config_get(site, "static");
        // The key's presence turns this on; the remaining fields are filled either way, from
        // defaults when the key is missing.
        s.enabled = given.has_value();
        const Value options = given.value_or(Value::null());
        s.route = config_get_text_or(options, "route", "/static/{**}");
        const std::string path = config_get_text_or(options, "path", "");
        if (!path.empty()) s.path = resolve(path);
        // Without a configured path the folder is `static` under the site root: "/srv/web" gives
        // "/srv/web/static".
        if (s.path.empty()) {
            std::string joined = c.root;
            path_push(joined, "static");
            s.path = path_display_string(path_normalize_lexical(joined));
        }
        s.default_file = config_get_text_or(options, "default", "index.html");
        const std::optional<Value> list = config_get(options, "list");
        s.list = list && value_truthy(*list);
        s.cache_control = config_get_text_or(options, "cache_control", "");
        // Zero and negative sizes leave chunk_size unset; the test also keeps a negative number
        // from turning into a huge unsigned one.
        if (const std::int64_t chunk = config_get_int(options, "chunk_size"); chunk > 0)
            s.chunk_size = static_cast<std::uint64_t>(chunk);
    }

    // Views, not copies: the texts passed to the constructor must outlive the reader.
    std::string_view script_dir_;
    std::string_view root_;
};

}  // namespace

Result<WebBindAddress> web_bind_address_parse(std::string_view bind) {
    // The last colon splits, so an IPv6 address keeps its own: "[::1]:8080" gives host "::1" and
    // port 8080. An empty host, as in ":8080", is accepted.
    const std::size_t colon = bind.rfind(':');
    if (colon == std::string_view::npos)
        return fail("Listening address `" + std::string(bind) + "` is missing a port");
    auto port = parse_port(bind.substr(colon + 1));
    if (!port)
        return fail("Invalid port for listening address `" + std::string(bind) + "`: " + std::move(port).error());
    std::string_view host = trim(bind.substr(0, colon));
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    return WebBindAddress{std::string(host), port.value()};
}

std::optional<std::string> normalize_site_domain(const Value& domain) {
    const std::string shown = value_to_string(domain);
    std::string_view text = trim(shown);
    // "[::1]:443" becomes "::1", with everything after the bracket dropped; a text whose bracket
    // never closes stays as it is.
    if (text.starts_with('[')) {
        if (const std::size_t close = text.find(']'); close != std::string_view::npos)
            text = text.substr(1, close - 1);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        const std::string_view tail = text.substr(colon + 1);
        // An empty tail passes as numeric too, so "example.com:" and "example.com:8080" both end
        // as "example.com".
        if (tail.find_first_not_of("0123456789") == std::string_view::npos) text = text.substr(0, colon);
    }
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

Result<WebListenConfig> web_listen_config_read(const Value& config, std::string_view script_dir,
                                               std::string_view project_root) {
    const std::string bind = config_get_text_or(config, "bind", "0.0.0.0:8080");
    auto address = web_bind_address_parse(bind);
    if (!address) return fail(std::move(address).error());
    const std::vector<Value> sites = config_get_array(config, "sites");
    if (sites.empty()) return fail(std::string("net.listen({type:'web'}) requires at least one site configuration"));

    WebListenConfig listen;
    listen.host = std::move(address.value().host);
    listen.port = address.value().port;
    const SiteReader reader(script_dir, project_root);
    for (const Value& site : sites) listen.sites.push_back(reader.read(site));
    // One listener has one certificate: the first complete pair wins, and pairs of later sites
    // stay in their own entries.
    for (const WebSiteConfig& site : listen.sites) {
        if (!site.ssl) continue;
        listen.tls = true;
        listen.tls_cert = site.ssl->first;
        listen.tls_key = site.ssl->second;
        break;
    }
    return listen;
}

}  // namespace qv
