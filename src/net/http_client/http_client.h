// One HTTP client: the settings shared by every request it serves (proxy,
// redirect rule, cookie jar), the easy handles whose connections it keeps
// for reuse, and a share of DNS and TLS session caches among them. Clients
// are built from a key; the pool (http_client_pool.h) keeps one per key.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lang/result.h"
#include "net/http_client/reqwest_request.h"

namespace qv {

// What makes two requests share a client.
struct HttpClientKey {
    std::optional<std::string> proxy;  // as the builder holds it
    bool cookie_store = false;         // always false for pooled clients
    RedirectPolicy redirect;

    bool operator==(const HttpClientKey&) const = default;
};
struct HttpClientKeyLess {
    bool operator()(const HttpClientKey& a, const HttpClientKey& b) const;
};

// A proxy as the transfer library takes it.
struct HttpProxySetup {
    std::string url;  // scheme://host:port
    std::string username, password;  // decoded; empty when absent
};

// The proxy text as a proxy: a text without scheme is read as http://,
// a socks proxy without port uses 1080. Failure: "Invalid HTTP proxy `{}`: {}".
Result<HttpProxySetup> http_proxy_setup(const std::string& text);

class HttpClient {
public:
    HttpClient(HttpClientKey key, std::optional<HttpProxySetup> proxy, void* share);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpClientKey& key() const noexcept { return key_; }
    const std::optional<HttpProxySetup>& proxy() const noexcept { return proxy_; }
    void* share() const noexcept { return share_; }

    // An easy handle (a CURL*) with its options reset and its live
    // connections kept; null when none can be made. Give it back when the
    // transfer has ended.
    void* take_handle();
    void give_back(void* handle) noexcept;

    // The share's lock per kind of shared data.
    std::mutex& share_lock(int data) noexcept { return share_locks_[static_cast<std::size_t>(data) % kShareLocks]; }

private:
    static constexpr std::size_t kShareLocks = 8;
    static constexpr std::size_t kIdleHandles = 8;

    HttpClientKey key_;
    std::optional<HttpProxySetup> proxy_;
    void* share_;  // CURLSH*, or null for a one-request client
    std::array<std::mutex, kShareLocks> share_locks_;
    std::mutex idle_mutex_;
    std::vector<void*> idle_;
};

using HttpClientRef = std::shared_ptr<HttpClient>;

// A new client for the key; counts build_failed when the library fails.
// Failures: "Invalid HTTP proxy `{}`: {}", "failed to create HTTP client: {}".
Result<HttpClientRef> build_http_client(const HttpClientKey& key);

}  // namespace qv
