// The session layer: a request's session travels inside its signed cookie
// "qv.session.id" (the server keeps no session store). The cookie value is
// the standard Base64 form of an HMAC-SHA256 digest of the rest, keyed with
// the session key, followed by the rest: the session's id, its expiry and
// its entries. A cookie that fails the check, cannot be decoded or has
// expired is ignored and the request starts with a new, empty session. The
// data are signed, not encrypted: the client can read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lang/result.h"
#include "libs/crypto/digests.h"

namespace qv {

inline constexpr std::string_view kWebSessionCookieName = "qv.session.id";
// The name the layer would give its cookie without one configured.
inline constexpr std::string_view kWebSessionDefaultCookieName = "qv.session";
inline constexpr std::int64_t kWebSessionLifetimeSeconds = 86400;
// The entry that carries a script's `web.session`, as the JSON text of it.
inline constexpr std::string_view kWebSessionJsonEntry = "__qv_session_json";
// The length of the digest's Base64 text at the start of the cookie value.
inline constexpr std::size_t kWebSessionDigestLength = 44;

// What clients keep of one cookie, its name and value together: a longer
// session cookie is dropped by the client and the session lost.
inline constexpr std::size_t kWebSessionCookieLimit = 4096;

// The session cookie's name and the layer's default one.
bool is_session_cookie_name(std::string_view name) noexcept;

struct WebSession {
    std::string id;
    // Entry names with their values as JSON texts, in the order first set.
    std::vector<std::pair<std::string, std::string>> entries;

    const std::string* get(std::string_view name) const;
    void insert(std::string name, std::string json);
};

// A session with a fresh random id and no entries.
WebSession web_session_new();

class WebSessionLayer {
public:
    // Refuses a key shorter than 64 bytes ("Failed to create session
    // handler: ..." is the caller's).
    static Result<WebSessionLayer> create(std::string key);

    // The session the request's Cookie header values carry, or a new one.
    WebSession load(const std::vector<std::string_view>& cookie_headers, std::int64_t now) const;
    // The Set-Cookie value that saves `session` until `now` plus a day.
    std::string cookie(const WebSession& session, bool secure, std::int64_t now) const;
    // The cookie value alone (digest and rest).
    std::string cookie_value(const WebSession& session, std::int64_t expires) const;
    // The session a cookie value holds when it is signed by this key and
    // still valid at `now`.
    std::optional<WebSession> verify(std::string_view value, std::int64_t now) const;

private:
    explicit WebSessionLayer(HmacKey key) : key_(std::move(key)) {}
    std::string digest(std::string_view rest) const;
    HmacKey key_;
};

// The bytes of the name and value of the cookie that saves `session` at `now`.
std::size_t web_session_cookie_bytes(const WebSession& session, std::int64_t now);

// The cookies of Cookie header values, as (name, value) pairs in order.
std::vector<std::pair<std::string_view, std::string_view>> web_cookie_pairs(std::string_view header);

}  // namespace qv
