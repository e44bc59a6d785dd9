/*
 * Makes HTTP clients around libcurl easy handles. A key comes in, its proxy text is checked and
 * split, the library is initialised, and a share is made unless the client keeps a cookie jar.
 * Transfers then borrow handles and return them, so that open connections survive from one request
 * to the next. Idle handles sit behind one mutex, while the shared DNS and TLS data has its own
 * locks, which the library takes through callbacks.
 */
#include "net/http_client/http_client.h"

#include <curl/curl.h>

#include <tuple>

#include "libs/url/url_parser.h"
#include "libs/url/url_percent.h"
#include "net/http_client/http_client_settings.h"
#include "net/http_client/http_url_text.h"

namespace qv {
namespace {

// curl_global_init is not safe to race with other threads' use of the
// library: run it once, before the first handle.
Result<void> curl_library_ready() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) return fail(std::string(curl_easy_strerror(code)));
    return {};
}

// The library names the kind of data it is about to touch, and that picks the mutex. The access
// mode is ignored, so readers exclude each other as well.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* client) {
    static_cast<HttpClient*>(client)->share_lock(data).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* client) {
    static_cast<HttpClient*>(client)->share_lock(data).unlock();
}

bool is_socks(std::string_view scheme) {
    return scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h";
}

}  // namespace

// A field added to the key must be compared here too, or two different keys would meet in one pool
// entry. An absent proxy sorts before a present one.
bool HttpClientKeyLess::operator()(const HttpClientKey& a, const HttpClientKey& b) const {
    return std::tie(a.proxy, a.cookie_store, a.redirect.kind, a.redirect.limit) <
           std::tie(b.proxy, b.cookie_store, b.redirect.kind, b.redirect.limit);
}

Result<HttpProxySetup> http_proxy_setup(const std::string& text) {
    auto invalid = [&](std::string_view reason) {
        return fail("Invalid HTTP proxy `" + redact_url_credentials(text) + "`: " + std::string(reason));
    };
    auto parsed = url_parse(text);
    if (!parsed && parsed.error() == UrlParseError::RelativeUrlWithoutBase) parsed = url_parse("http://" + text);
    if (!parsed) return invalid(url_parse_error_message(parsed.error()));
    const UrlRecord& url = parsed.value();
    const bool known = url.scheme == "http" || url.scheme == "https" || is_socks(url.scheme);
    if (!known) return invalid("unknown proxy scheme `" + url.scheme + "`");
    if (!url.host || url.host->empty()) return invalid("the proxy URL has no host");
    std::uint16_t port = 0;
    if (url.port) port = *url.port;
    else if (is_socks(url.scheme)) port = 1080;
    else port = url.scheme == "https" ? 443 : 80;
    HttpProxySetup setup;
    // libcurl assumes port 1080 for a proxy without one, so the port is spelled out: an http proxy
    // given without a port ends in 80. Path and credentials are left out of this text.
    setup.url = url.scheme + "://" + *url.host + ":" + std::to_string(port);
    setup.username = percent_decode(url.username);
    setup.password = percent_decode(url.password);
    return setup;
}

HttpClient::HttpClient(HttpClientKey key, std::optional<HttpProxySetup> proxy, void* share)
    : key_(std::move(key)), proxy_(std::move(proxy)), share_(share) {
    if (share_) {
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock_share);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock_share);
        // The callbacks get this object's address, so it must stay where it is while the share
        // lives.
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        // Connections stay with their easy handles: the library's shared
        // connection cache is not safe across threads.
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

HttpClient::~HttpClient() {
    // Handles go first: a share still attached to a handle refuses to be cleaned up.
    for (void* handle : idle_) curl_easy_cleanup(handle);
    if (share_) curl_share_cleanup(share_);
}

void* HttpClient::take_handle() {
    {
        std::lock_guard lock(idle_mutex_);
        if (!idle_.empty()) {
            // The handle returned last is taken first, as its connections are the freshest. The
            // reset also drops pointers into the finished transfer's stack frame.
            void* handle = idle_.back();
            idle_.pop_back();
            curl_easy_reset(handle);
            return handle;
        }
    }
    return curl_easy_init();
}

void HttpClient::give_back(void* handle) noexcept {
    if (!handle) return;
    try {
        std::lock_guard lock(idle_mutex_);
        if (idle_.size() < kIdleHandles) {
            idle_.push_back(handle);
            return;
        }
    } catch (...) {
    }
    // Reached when eight handles are already idle or when storing one threw. If ten transfers end
    // together, two handles are closed here.
    curl_easy_cleanup(handle);
}

Result<HttpClientRef> build_http_client(const HttpClientKey& key) {
    std::optional<HttpProxySetup> proxy;
    if (key.proxy) {
        auto setup = http_proxy_setup(*key.proxy);
        if (!setup) return fail(std::move(setup).error());
        proxy = std::move(setup.value());
    }
    auto build_failed = [](std::string reason) {
        http_client_counters().build_failed.fetch_add(1, std::memory_order_relaxed);
        return fail("failed to create HTTP client: " + reason);
    };
    if (auto ready = curl_library_ready(); !ready) return build_failed(std::move(ready).error());
    // A cookie-store client serves one request: its one handle holds the
    // jar, and there is nothing to share.
    void* share = nullptr;
    if (!key.cookie_store) {
        share = curl_share_init();
        if (!share) return build_failed("the connection share could not be made");
    }
    try {
        return std::make_shared<HttpClient>(key, std::move(proxy), share);
    } catch (const std::bad_alloc&) {
        // No client exists yet to own the share, so it is freed here.
        if (share) curl_share_cleanup(share);
        return build_failed("out of memory");
    }
}

}  // namespace qv
