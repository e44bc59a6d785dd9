// Reading a web listen object: the bind text, every site key with its
// default, the paths, and the choice of the TLS files.
#include <gtest/gtest.h>

#include <string>

#include "net/web/web_json.h"
#include "net/web/web_site_config.h"

namespace qv {
namespace {

// A parse failure is recorded with the text but does not stop the test; the reader then gets a
// null value.
Value json(std::string_view text) {
    auto v = web_json_to_value(text);
    EXPECT_TRUE(v) << text;
    return v.value_or(Value::null());
}

// The two folders differ so that the expected paths show which one was used: relative names land
// under /srv/app/scripts, while a leading "@" stands for /srv/app.
Result<WebListenConfig> read(std::string_view config) {
    return web_listen_config_read(json(config), "/srv/app/scripts", "/srv/app");
}

TEST(WebSiteConfig, BindTextSplitsAtItsLastColon) {
    struct Case {
        const char* bind;
        const char* expected;
    };
    // Splitting at the last colon is what lets "::1:0" give host "::1" and port 0 without
    // brackets; when brackets are present they are removed. Spaces around both parts and a plus
    // sign are accepted. The errors keep three cases apart: an empty port, a number above 65535
    // such as 70000, and a character that is no digit, which includes the minus of "-1".
    const Case cases[] = {
        {"127.0.0.1:8080", "127.0.0.1 8080"},
        {" localhost :+80", "localhost 80"},
        {"[::1]:8080", "::1 8080"},
        {"::1:0", "::1 0"},
        {"127.0.0.1", "error: Listening address `127.0.0.1` is missing a port"},
        {"127.0.0.1:", "error: Invalid port for listening address `127.0.0.1:`: cannot parse integer from empty string"},
        {"127.0.0.1:70000",
         "error: Invalid port for listening address `127.0.0.1:70000`: number too large to fit in target type"},
        {"127.0.0.1:8o", "error: Invalid port for listening address `127.0.0.1:8o`: invalid digit found in string"},
        {"127.0.0.1:-1", "error: Invalid port for listening address `127.0.0.1:-1`: invalid digit found in string"},
    };
    for (const Case& c : cases) {
        auto parsed = web_bind_address_parse(c.bind);
        // Host and port, or the error, become one string so that good and bad rows share a table.
        const std::string shown =
            parsed ? parsed.value().host + " " + std::to_string(parsed.value().port) : "error: " + parsed.error();
        EXPECT_EQ(shown, c.expected) << c.bind;
    }
}

TEST(WebSiteConfig, DomainsAreNormalised) {
    struct Case {
        const char* domain;
        const char* expected;  // "" for dropped
    };
    // A port is cut off only when it is digits or empty: "example.com:" loses its colon, but
    // "example.com:abc" is kept whole. An unclosed bracket is also left as it stands, and letter
    // case is not changed. ":80" has nothing left once the port is gone, so it is dropped like a
    // blank name.
    const Case cases[] = {
        {"example.com", "example.com"}, {"example.com:8080", "example.com"}, {"  example.com  ", "example.com"},
        {"[::1]:8080", "::1"},          {"[::1", "[::1"},                    {"example.com:abc", "example.com:abc"},
        {"example.com:", "example.com"}, {"Example.COM", "Example.COM"},     {"", ""},
        {"   ", ""},                    {":80", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalize_site_domain(Value::string(c.domain)).value_or(""), c.expected) << c.domain;
    // A number is taken as its text instead of being dropped.
    EXPECT_EQ(normalize_site_domain(Value::integer(7)).value_or(""), "7");
}

TEST(WebSiteConfig, AnEmptySiteTakesEveryDefault) {
    // The list needs one entry, but that entry may be an empty object.
    auto config = read(R"({"sites": [{}]})");
    ASSERT_TRUE(config) << config.error();
    const WebListenConfig& c = config.value();
    EXPECT_EQ(c.host, "0.0.0.0");
    EXPECT_EQ(c.port, 8080);
    ASSERT_EQ(c.sites.size(), 1u);
    const WebSiteConfig& site = c.sites[0];
    EXPECT_TRUE(site.domains.empty());
    EXPECT_EQ(site.root, "/srv/app/scripts/web");
    EXPECT_EQ(site.entry, "main.qv");
    EXPECT_EQ(site.upload_temp, "/srv/app/scripts/temp");
    // The static route is off, yet its route, path and default file are still filled in, so these
    // fields alone do not show that it is on.
    EXPECT_FALSE(site.static_files.enabled);
    EXPECT_EQ(site.static_files.route, "/static/{**}");
    EXPECT_EQ(site.static_files.path, "/srv/app/scripts/web/static");
    EXPECT_EQ(site.static_files.default_file, "index.html");
    EXPECT_FALSE(site.static_files.list);
    EXPECT_EQ(site.static_files.cache_control, "");
    EXPECT_FALSE(site.static_files.chunk_size);
    EXPECT_FALSE(site.ssl);
    EXPECT_FALSE(c.tls);
}

TEST(WebSiteConfig, SiteKeys) {
    // Five sites in one object let each fallback be checked apart, and show that an odd value in
    // one site does not fail the whole read. "list" is the number 1 here, which counts as true.
    auto config = read(R"({"bind": "127.0.0.1:0", "sites": [
        {"root": "@/public", "entry": "index.qv", "domains": ["a.test:80", " ", "b.test"],
         "static": {"route": "/assets/{**}", "path": "/var/www", "default": "home.html", "list": 1,
                    "cache_control": "max-age=60", "chunk_size": 4096},
         "upload": {"temp": "uploads"}},
        {"static": true}, {"static": {"chunk_size": 0}}, {"static": {"chunk_size": -5}}, {"upload": "x"}]})");
    ASSERT_TRUE(config) << config.error();
    const auto& sites = config.value().sites;
    ASSERT_EQ(sites.size(), 5u);
    const WebSiteConfig& first = sites[0];
    // The port of "a.test:80" is cut and the blank entry vanishes, so three names become two.
    EXPECT_EQ(first.domains, (std::vector<std::string>{"a.test", "b.test"}));
    EXPECT_EQ(first.root, "/srv/app/public");
    EXPECT_EQ(first.entry, "index.qv");
    EXPECT_EQ(first.upload_temp, "/srv/app/scripts/uploads");  // beside the script, not in the site
    EXPECT_TRUE(first.static_files.enabled);
    EXPECT_EQ(first.static_files.route, "/assets/{**}");
    // An absolute path is used as given, without either base folder.
    EXPECT_EQ(first.static_files.path, "/var/www");
    EXPECT_EQ(first.static_files.default_file, "home.html");
    EXPECT_TRUE(first.static_files.list);
    EXPECT_EQ(first.static_files.cache_control, "max-age=60");
    EXPECT_EQ(first.static_files.chunk_size.value_or(0), 4096u);

    // `static: true` is a static route with every default.
    EXPECT_TRUE(sites[1].static_files.enabled);
    EXPECT_EQ(sites[1].static_files.route, "/static/{**}");
    EXPECT_EQ(sites[1].static_files.path, "/srv/app/scripts/web/static");
    // Zero and negative sizes both read as no chunk size, not as an error.
    EXPECT_FALSE(sites[2].static_files.chunk_size);
    EXPECT_FALSE(sites[3].static_files.chunk_size);
    // An "upload" that is not an object leaves the default folder in place.
    EXPECT_EQ(sites[4].upload_temp, "/srv/app/scripts/temp");
}

TEST(WebSiteConfig, TheFirstSiteWithBothTlsFilesSuppliesThem) {
    // The first site has a certificate but no key, so it is passed over. The second is the first
    // complete pair and supplies the listener's files, resolved beside the script. The third is
    // complete too and keeps its own pair, but comes too late to be chosen.
    auto config = read(R"({"sites": [{"ssl": {"cert": "only.pem"}}, {"ssl": {"cert": "a.pem", "key": "a.key"}},
                                      {"ssl": {"cert": "/etc/b.pem", "key": "/etc/b.key"}}]})");
    ASSERT_TRUE(config) << config.error();
    const WebListenConfig& c = config.value();
    EXPECT_FALSE(c.sites[0].ssl);
    // This must stop the test on failure, because the next line dereferences the pair.
    ASSERT_TRUE(c.sites[2].ssl);
    EXPECT_EQ(c.sites[2].ssl->first, "/etc/b.pem");
    EXPECT_TRUE(c.tls);
    EXPECT_EQ(c.tls_cert, "/srv/app/scripts/a.pem");
    EXPECT_EQ(c.tls_key, "/srv/app/scripts/a.key");
}

TEST(WebSiteConfig, ASiteListIsRequired) {
    // A missing list, an empty one, an object and a string all get the same message.
    for (const char* config : {R"({})", R"({"sites": []})", R"({"sites": {"a": 1}})", R"({"sites": "x"})"})
        EXPECT_EQ(read(config).error(), "net.listen({type:'web'}) requires at least one site configuration") << config;
    // The bind text is read first.
    EXPECT_EQ(read(R"({"bind": "nowhere"})").error(), "Listening address `nowhere` is missing a port");
}

}  // namespace
}  // namespace qv
