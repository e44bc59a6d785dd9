/*
 * Turns sessions into signed cookie values and back, so that the server needs no store. Saving
 * joins id, expiry and entries with dots and puts their HMAC digest in front. Loading goes the
 * other way: it splits the Cookie headers into pairs, checks the digest of each candidate and then
 * decodes the signed text. If no cookie passes, a new session with a random id takes its place.
 * The layer holds just the prepared key, so a cookie verifies in any process that uses the same
 * key.
 */
#include "net/web/web_session.h"

#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "lang/value_ops.h"
#include "libs/crypto/digests.h"
#include "net/web/web_http_date.h"
#include "platform/secure_random.h"

namespace qv {
namespace {

// 32 bytes become an id of 43 characters in unpadded Base64.
constexpr std::size_t kIdBytes = 32;

std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Equal texts, in time that depends only on their lengths.
bool same_in_constant_time(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    // Volatile, so that the compiler cannot turn the loop into one that stops at the first
    // difference.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Bytes of the system's random source, taken from it a kilobyte at a time
// (one call for 32 session ids on each thread); each byte serves once.
int session_random_bytes(unsigned char* out, std::size_t size) noexcept {
    thread_local std::array<unsigned char, 1024> pool;
    // Starts at the pool's end, so a thread's first call fills the pool.
    thread_local std::size_t used = pool.size();
    if (size > pool.size()) return secure_random_bytes(out, size);
    // A request that does not fit refills the whole pool and drops what was left. If the refill
    // fails, `used` stays as it was and the error goes to the caller.
    if (used + size > pool.size()) {
        if (int err = secure_random_bytes(pool.data(), pool.size()); err != 0) return err;
        used = 0;
    }
    std::memcpy(out, pool.data() + used, size);
    // Wipes the bytes just handed out, so that the pool keeps no copy of an id.
    std::memset(pool.data() + used, 0, size);
    used += size;
    return 0;
}

std::string url64(std::string_view bytes) { return base64_encode(bytes, Base64Variant::UrlSafeNoPad); }

std::optional<std::string> from_url64(std::string_view text) {
    auto decoded = base64_decode(text, Base64Variant::UrlSafeNoPad);
    if (!decoded) return std::nullopt;
    return std::move(decoded).value();
}

// Keeps empty parts: `a..b` gives `a`, an empty part and `b`, and an empty text gives one empty
// part. The parts are views into `text`.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

// The rest of a cookie value: id, expiry, then each entry's name and JSON text.
std::string encode_rest(const WebSession& session, std::int64_t expires) {
    std::string rest = session.id + "." + std::to_string(expires);
    // The dot is not in the URL-safe alphabet, so it can separate the parts whatever the entries
    // contain. Id `abc`, expiry 1000 and an entry `k` with the value `{}` give `abc.1000.aw.e30`.
    for (const auto& [name, json] : session.entries) rest += "." + url64(name) + "." + url64(json);
    return rest;
}

// Expects text whose digest has already been checked, and still refuses any that is not well
// formed.
std::optional<WebSession> decode_rest(std::string_view rest, std::int64_t now) {
    const std::vector<std::string_view> parts = split_dots(rest);
    // Id and expiry make two parts and each entry adds two, so an odd count means a broken value.
    if (parts.size() < 2 || parts.size() % 2 != 0 || parts[0].empty()) return std::nullopt;
    std::int64_t expires = 0;
    const auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), expires);
    // The number must fill its whole part, so `1000x` is refused. A session is still valid in the
    // very second it expires.
    if (ec != std::errc() || end != parts[1].data() + parts[1].size() || expires < now) return std::nullopt;
    WebSession session;
    session.id = std::string(parts[0]);
    for (std::size_t i = 2; i < parts.size(); i += 2) {
        auto name = from_url64(parts[i]);
        auto json = from_url64(parts[i + 1]);
        if (!name || !json) return std::nullopt;
        session.insert(std::move(*name), std::move(*json));
    }
    return session;
}

}  // namespace

bool is_session_cookie_name(std::string_view name) noexcept {
    return name == kWebSessionCookieName || name == kWebSessionDefaultCookieName;
}

// The pointer leads into `entries` and may dangle after an insert().
const std::string* WebSession::get(std::string_view name) const {
    for (const auto& [n, json] : entries)
        if (n == name) return &json;
    return nullptr;
}

// Replacing a value keeps the entry's place, so the cookie's entries stay in the order first set.
void WebSession::insert(std::string name, std::string json) {
    for (auto& [n, v] : entries) {
        if (n == name) {
            v = std::move(json);
            return;
        }
    }
    entries.emplace_back(std::move(name), std::move(json));
}

WebSession web_session_new() {
    unsigned char bytes[kIdBytes];
    // Without the system's random source no session can be trusted.
    if (int err = session_random_bytes(bytes, sizeof bytes); err != 0)
        throw std::runtime_error("no random session id: " + std::string(std::strerror(err)));
    WebSession session;
    session.id = url64(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    return session;
}

Result<WebSessionLayer> WebSessionLayer::create(std::string key) {
    if (key.size() < 64)
        return fail("the key is " + std::to_string(key.size()) + " bytes long; it must be at least 64 bytes");
    auto prepared = HmacKey::make(ShaKind::Sha256, key);
    if (!prepared) return fail(std::move(prepared).error());
    return WebSessionLayer(std::move(prepared).value());
}

// The 32-byte HMAC-SHA256 result encodes to 44 characters with padding, the fixed length by which
// verify() cuts the value.
std::string WebSessionLayer::digest(std::string_view rest) const {
    auto mac = key_.mac(rest);
    // Without a working HMAC no cookie verifies and none is trusted.
    if (!mac) throw std::runtime_error("session signing failed: " + mac.error());
    return base64_encode(mac.value(), Base64Variant::Standard);
}

// The digest is compared before the rest is decoded, so the decoder works on text signed with this
// key. Each failure gives an empty result, without telling which check refused.
std::optional<WebSession> WebSessionLayer::verify(std::string_view value, std::int64_t now) const {
    if (value.size() < kWebSessionDigestLength) return std::nullopt;
    const std::string_view given = value.substr(0, kWebSessionDigestLength);
    const std::string_view rest = value.substr(kWebSessionDigestLength);
    if (!base64_decode(given, Base64Variant::Standard)) return std::nullopt;
    if (!same_in_constant_time(given, digest(rest))) return std::nullopt;
    return decode_rest(rest, now);
}

// The first cookie of the right name that verifies wins; a stale or forged one before it is passed
// over, not taken as the answer.
WebSession WebSessionLayer::load(const std::vector<std::string_view>& cookie_headers, std::int64_t now) const {
    for (std::string_view header : cookie_headers) {
        for (const auto& [name, value] : web_cookie_pairs(header)) {
            if (name != kWebSessionCookieName) continue;
            if (auto session = verify(value, now)) return std::move(*session);
        }
    }
    return web_session_new();
}

std::string WebSessionLayer::cookie_value(const WebSession& session, std::int64_t expires) const {
    std::string rest = encode_rest(session, expires);
    return digest(rest) + rest;
}

// The expiry appears twice: the attribute tells the client when to drop the cookie, and the signed
// copy is the one verify() enforces.
std::string WebSessionLayer::cookie(const WebSession& session, bool secure, std::int64_t now) const {
    const std::int64_t expires = now + kWebSessionLifetimeSeconds;
    std::string text = std::string(kWebSessionCookieName) + "=" + cookie_value(session, expires);
    text += "; Path=/; Expires=" + http_date(expires) + "; HttpOnly; SameSite=Lax";
    if (secure) text += "; Secure";
    return text;
}

// Needs no signing, as the digest's length is fixed. An id `abc` without entries at time 0 has the
// rest `abc.86400`, so the sum is 13 + 1 + 44 + 9 = 67.
std::size_t web_session_cookie_bytes(const WebSession& session, std::int64_t now) {
    return kWebSessionCookieName.size() + 1 + kWebSessionDigestLength +
           encode_rest(session, now + kWebSessionLifetimeSeconds).size();
}

// The pairs are views into `header`, whose text must outlive them. `a=1; b="x"; c` gives (a, 1)
// and (b, x); an item without `=` or without a name is skipped.
std::vector<std::pair<std::string_view, std::string_view>> web_cookie_pairs(std::string_view header) {
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    while (!header.empty()) {
        const std::size_t semi = header.find(';');
        const std::string_view item = trim_spaces(header.substr(0, semi));
        // Moved on before the checks, so that skipping an item cannot repeat it forever.
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        // Splits at the first `=`, so a value may contain more of them, as the padded digest of a
        // session cookie does.
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        std::string_view value = trim_spaces(item.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        pairs.emplace_back(trim_spaces(item.substr(0, eq)), value);
    }
    return pairs;
}

}  // namespace qv
