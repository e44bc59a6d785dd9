// Reading and redacting MySQL DSNs.
#include "libs/mysql/mysql_dsn.h"

#include <charconv>

#include "libs/url/url_parser.h"
#include "libs/url/url_percent.h"

namespace qv {
namespace {

Result<MysqlSslMode> ssl_mode_named(std::string_view name) {
    std::string n(name);
    for (char& c : n)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (n == "disabled") return MysqlSslMode::Disabled;
    if (n == "preferred") return MysqlSslMode::Preferred;
    if (n == "required") return MysqlSslMode::Required;
    if (n == "verify_ca") return MysqlSslMode::VerifyCa;
    if (n == "verify_identity") return MysqlSslMode::VerifyIdentity;
    return fail("unknown ssl-mode `" + std::string(name) + "`");
}

}  // namespace

Result<MysqlConnectOptions> mysql_parse_dsn(std::string_view dsn) {
    auto parsed = url_parse(dsn);
    if (!parsed) return fail("invalid DSN: " + std::string(url_parse_error_message(parsed.error())));
    const UrlRecord& url = parsed.value();
    if (url.scheme != "mysql")
        return fail("invalid DSN: the scheme must be mysql, not `" + url.scheme + "`");
    MysqlConnectOptions o;
    if (url.host && !url.host->empty()) {
        std::string host = percent_decode(*url.host);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        o.host = std::move(host);
    }
    if (url.port) o.port = *url.port;
    if (!url.username.empty()) o.user = percent_decode(url.username);
    if (!url.password.empty()) o.password = percent_decode(url.password);
    std::string path = url.pathname();
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (!path.empty()) o.database = percent_decode(path);
    if (url.query) {
        for (auto& [key, value] : form_urlencoded_parse(*url.query)) {
            if (key == "ssl-mode" || key == "sslmode") {
                auto mode = ssl_mode_named(value);
                if (!mode) return fail(std::move(mode).error());
                o.ssl_mode = mode.value();
            } else if (key == "ssl-ca" || key == "sslca") {
                o.ssl_ca = value;
            } else if (key == "ssl-cert" || key == "sslcert") {
                o.ssl_cert = value;
            } else if (key == "ssl-key" || key == "sslkey") {
                o.ssl_key = value;
            } else if (key == "charset") {
                o.charset = value;
            } else if (key == "collation") {
                o.collation = value;
            } else if (key == "statement-cache-capacity") {
                std::size_t n = 0;
                auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
                if (ec != std::errc() || end != value.data() + value.size())
                    return fail("invalid statement-cache-capacity `" + value + "`");
                o.statement_cache_capacity = n;
            } else if (key == "socket") {
                o.socket = value;
            } else if (key == "timezone" || key == "time-zone") {
                o.time_zone = value;
            }
            // Other options are the server's business and are left alone.
        }
    }
    return o;
}

std::string mysql_redact_dsn(std::string_view dsn) {
    auto parsed = url_parse(dsn);
    if (!parsed) return "<invalid-dsn>";
    UrlRecord url = std::move(parsed).value();
    if (!url.password.empty()) url.password = "***";
    return url.href();
}

std::string mysql_error_text(std::string_view error, std::string_view dsn) {
    std::string out(error);
    if (dsn.empty()) return out;
    const std::string redacted = mysql_redact_dsn(dsn);
    for (std::size_t at = out.find(dsn); at != std::string::npos; at = out.find(dsn, at + redacted.size()))
        out.replace(at, dsn.size(), redacted);
    return out;
}

}  // namespace qv
