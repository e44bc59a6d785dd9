// The signed session cookie: what it carries back, what makes the layer
// ignore it, and the attributes it is written with.
#include <gtest/gtest.h>

#include <string>

#include "lang/value_ops.h"
#include "libs/crypto/digests.h"
#include "net/web/web_session.h"

namespace qv {
namespace {

constexpr std::int64_t kNow = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

WebSessionLayer layer(char fill = 'k') { return WebSessionLayer::create(std::string(64, fill)).value(); }

std::string value_of(const std::string& set_cookie) {
    const std::size_t eq = set_cookie.find('=');
    return set_cookie.substr(eq + 1, set_cookie.find(';') - eq - 1);
}

TEST(WebSession, CookieRoundTripsItsSession) {
    WebSession session = web_session_new();
    EXPECT_EQ(session.id.size(), 43u);
    EXPECT_NE(session.id, web_session_new().id);
    session.insert("__qv_session_json", "\"{\\\"n\\\":1}\"");
    session.insert("other", "[1,2]");
    session.insert("other", "3");  // replaced in place

    const std::string cookie = layer().cookie(session, false, kNow);
    EXPECT_EQ(cookie.substr(0, cookie.find('=') + 1), "qv.session.id=");
    EXPECT_EQ(cookie.substr(cookie.find(';')),
              "; Path=/; Expires=Wed, 15 Nov 2023 22:13:20 GMT; HttpOnly; SameSite=Lax");
    EXPECT_TRUE(layer().cookie(session, true, kNow).ends_with("; SameSite=Lax; Secure"));

    const std::string value = value_of(cookie);
    // The digest leads: standard Base64 of the HMAC-SHA256 of the rest.
    const std::string rest = value.substr(kWebSessionDigestLength);
    EXPECT_EQ(value.substr(0, kWebSessionDigestLength),
              base64_encode(hmac_bytes(ShaKind::Sha256, std::string(64, 'k'), rest).value(), Base64Variant::Standard));

    const std::string header = "theme=dark; qv.session.id=" + value + "; lang=en";
    const WebSession back = layer().load({header}, kNow + 10);
    EXPECT_EQ(back.id, session.id);
    ASSERT_EQ(back.entries.size(), 2u);
    EXPECT_EQ(*back.get("__qv_session_json"), "\"{\\\"n\\\":1}\"");
    EXPECT_EQ(*back.get("other"), "3");
}

TEST(WebSession, AnyCookieThatFailsItsCheckGivesANewSession) {
    WebSession session = web_session_new();
    session.insert("k", "1");
    const std::string value = value_of(layer().cookie(session, false, kNow));
    std::string flipped = value;
    flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
    std::string bad_digest = value;
    bad_digest[3] = bad_digest[3] == 'A' ? 'B' : 'A';
    const std::string cases[] = {
        flipped,                                     // data changed by the client
        bad_digest,                                  // digest changed
        "!" + value.substr(1),                       // digest not Base64
        value.substr(0, 43),                         // too short
        value.substr(0, kWebSessionDigestLength),    // digest of nothing, not of the rest
        value_of(layer('z').cookie(session, false, kNow)),  // signed with another key
    };
    for (const std::string& c : cases) {
        const WebSession got = layer().load({"qv.session.id=" + c}, kNow);
        EXPECT_NE(got.id, session.id) << c;
        EXPECT_TRUE(got.entries.empty()) << c;
    }
    // Expired a day after it was written.
    EXPECT_NE(layer().load({"qv.session.id=" + value}, kNow + 86401).id, session.id);
    EXPECT_EQ(layer().load({"qv.session.id=" + value}, kNow + 86400).id, session.id);
    // Of several session cookies the first valid one counts.
    EXPECT_EQ(layer().load({"qv.session.id=" + flipped, "qv.session.id=" + value}, kNow).id, session.id);
}

TEST(WebSession, KeysShorterThan64BytesAreRefused) {
    EXPECT_EQ(WebSessionLayer::create(std::string(63, 'k')).error(),
              "the key is 63 bytes long; it must be at least 64 bytes");
    EXPECT_TRUE(WebSessionLayer::create(std::string(64, 'k')));
}

TEST(WebSession, CookieNames) {
    EXPECT_TRUE(is_session_cookie_name("qv.session.id"));
    EXPECT_TRUE(is_session_cookie_name(kWebSessionDefaultCookieName));
    EXPECT_FALSE(is_session_cookie_name("QV.session.id"));
    EXPECT_FALSE(is_session_cookie_name("session"));
    using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;
    EXPECT_EQ(web_cookie_pairs(" a=1;b = 2 ;;c=\"q\"; noequals; =x; d="),
              (Pairs{{"a", "1"}, {"b", "2"}, {"c", "q"}, {"d", ""}}));
}

}  // namespace
}  // namespace qv
