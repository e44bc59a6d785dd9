// What the conformance data does not say: why a URL fails (the reason is
// script-visible), the kind of host found, input that is not UTF-8, and
// form data.
#include "libs/url/url_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(UrlParser, FailuresNameTheirReason) {
    struct Case {
        std::string_view input;
        UrlParseError error;
    };
    // Several rows sit just past a bound: port 65536 follows 65535, and 0x100000000 is 2^32, one
    // more than an IPv4 address holds. In "a.09" the last label is numeric, so the whole host is
    // read as IPv4 and fails. "%25" decodes to a percent sign, which a domain may not contain.
    const Case cases[] = {
        {"/path", UrlParseError::RelativeUrlWithoutBase},
        {"", UrlParseError::RelativeUrlWithoutBase},
        {"http://", UrlParseError::EmptyHost},
        {"http://user:pass@/", UrlParseError::EmptyHost},
        {"http://:80/", UrlParseError::EmptyHost},
        {"http://h:65536/", UrlParseError::InvalidPort},
        {"http://h:1a/", UrlParseError::InvalidPort},
        {"sc://h:-1/", UrlParseError::InvalidPort},
        {"http://1.2.3.256/", UrlParseError::InvalidIpv4Address},
        {"http://1.2.3.4.5/", UrlParseError::InvalidIpv4Address},
        {"http://0x100000000/", UrlParseError::InvalidIpv4Address},
        {"http://a.09/", UrlParseError::InvalidIpv4Address},
        {"http://[::1/", UrlParseError::InvalidIpv6Address},
        {"sc://[1:2:3:4:5:6:7:8:9]/", UrlParseError::InvalidIpv6Address},
        {"http://[::1.2.3.04]/", UrlParseError::InvalidIpv6Address},
        {"http://a<b/", UrlParseError::InvalidDomainCharacter},
        {"http://a%25b/", UrlParseError::InvalidDomainCharacter},
        {"sc://a b/", UrlParseError::InvalidDomainCharacter},
        {"http://xn--a.\xC3\x9F/", UrlParseError::IdnaError},
        // An ASCII label that claims to be Punycode is checked as one.
        {"http://xn--a.com/", UrlParseError::IdnaError},
        {"http://XN--a.com/", UrlParseError::IdnaError},
        {"http://a.xn--/", UrlParseError::IdnaError},
        {"http://xn--1ug.example/", UrlParseError::IdnaError},  // a joiner, checked as in Unicode hosts
        {"http://%C2%AD/", UrlParseError::IdnaError},  // maps to nothing
        {"http://\xEF\xBF\xBD.com/", UrlParseError::IdnaError},
    };
    for (const Case& c : cases) {
        auto url = url_parse(c.input);
        // The streamed href is evaluated only when the assertion fails, that is, when there is a
        // parsed URL to print.
        ASSERT_FALSE(url.ok()) << c.input << " parsed as " << url->href();
        EXPECT_EQ(url_parse_error_message(url.error()), url_parse_error_message(c.error)) << c.input;
    }

    // A relative reference needs a base that is not an opaque path.
    auto opaque = url_parse_with_base("x", "mailto:a@b");
    ASSERT_FALSE(opaque.ok());
    EXPECT_EQ(opaque.error(), UrlParseError::RelativeUrlWithCannotBeABaseBase);
    // A reference that is just a fragment is the exception: it keeps the opaque path and sets the
    // fragment on it.
    auto fragment = url_parse_with_base("#top", "mailto:a@b");
    ASSERT_TRUE(fragment.ok());
    EXPECT_EQ(fragment->href(), "mailto:a@b#top");
}

TEST(UrlParser, HostsKeepTheirKind) {
    struct Case {
        std::string_view input;
        UrlHostKind kind;
        std::string_view host;
    };
    // In 192.0x00A80001 the last part fills the three remaining bytes: A8 is 168, then 0 and 1,
    // giving 192.168.0.1. Domains are lowercased, while an opaque host keeps its case and its
    // escapes. For file URLs "localhost" turns into the empty host.
    const Case cases[] = {
        {"http://Example.org/", UrlHostKind::Domain, "example.org"},
        {"http://192.0x00A80001/", UrlHostKind::Ipv4, "192.168.0.1"},
        {"http://[1:0::]/", UrlHostKind::Ipv6, "[1::]"},
        {"sc://Ex%41mple/", UrlHostKind::Opaque, "Ex%41mple"},
        {"file:///etc/hosts", UrlHostKind::Empty, ""},
        {"file://localhost/etc/hosts", UrlHostKind::Empty, ""},
    };
    for (const Case& c : cases) {
        auto url = url_parse(c.input);
        ASSERT_TRUE(url.ok()) << c.input;
        EXPECT_EQ(url->host_kind, c.kind) << c.input;
        EXPECT_EQ(url->hostname(), c.host) << c.input;
    }
    // A URL with an opaque path has no host at all, which differs from the empty host of the file
    // URLs above.
    EXPECT_FALSE(url_parse("mailto:a@b")->host.has_value());
}

TEST(UrlParser, InputThatIsNotUtf8IsRepairedFirst) {
    // The literal is split after \xFF because a hex escape would otherwise take in the "b" as a
    // further digit. The cut-off sequence E2 82 becomes one replacement character, not two.
    auto url = url_parse("http://h/a\xFF" "b?\xC3#\xE2\x82");
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->href(), "http://h/a%EF%BF%BDb?%EF%BF%BD#%EF%BF%BD");
}

TEST(UrlParser, FormDataReadsAndWritesPairsInOrder) {
    // The empty piece between && is skipped, a name without "=" gets an empty value, and an empty
    // name is kept. "+" reads as a space and %2B as a plus. Repeated names stay separate pairs.
    const FormPairs pairs = form_urlencoded_parse("a=1&&b=x+y%2B&a=2&flag&=v&n%C3%A4me=%FF");
    const FormPairs expected = {
        {"a", "1"}, {"b", "x y+"}, {"a", "2"}, {"flag", ""}, {"", "v"}, {"n\xC3\xA4me", "\xEF\xBF\xBD"},
    };
    EXPECT_EQ(pairs, expected);
    // Besides letters and digits, `*-._` pass unescaped, while "~" does not. An empty value still
    // writes its "=".
    EXPECT_EQ(form_urlencoded_serialize({{"q", "a b&c=d"}, {"*-._", "~!'()"}, {"\xC3\xA9", ""}}),
              "q=a+b%26c%3Dd&*-._=%7E%21%27%28%29&%C3%A9=");
    // Serialised text must survive another read and write unchanged, including "flag", which comes
    // back as "flag=".
    EXPECT_EQ(form_urlencoded_serialize(form_urlencoded_parse(form_urlencoded_serialize(expected))),
              form_urlencoded_serialize(expected));
}

TEST(UrlParser, DefaultPortsOfTheSpecialSchemes) {
    EXPECT_EQ(url_default_port("http"), 80);
    EXPECT_EQ(url_default_port("wss"), 443);
    EXPECT_EQ(url_default_port("ftp"), 21);
    EXPECT_FALSE(url_default_port("file").has_value());
    EXPECT_FALSE(url_default_port("redis").has_value());
    // A port equal to the scheme's default is dropped in parsing. 443 is not the default of ws, so
    // it stays.
    EXPECT_FALSE(url_parse("ws://h:80/")->port.has_value());
    EXPECT_EQ(url_parse("ws://h:443/")->port, 443);
}

}  // namespace
}  // namespace qv
