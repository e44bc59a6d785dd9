// The WHATWG URL parser: one parser for the url module, the HTTP and
// WebSocket clients, MySQL DSNs and web forms. A parsed URL is a record of
// components in their serialised forms; the getters give what the URL
// Standard's URL class shows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lang/result.h"

namespace qv {

// Why parsing failed; the message texts are the ones scripts see.
enum class UrlParseError : std::uint8_t {
    EmptyHost,
    IdnaError,
    InvalidPort,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    RelativeUrlWithoutBase,
    RelativeUrlWithCannotBeABaseBase,
    Overflow,
};

std::string_view url_parse_error_message(UrlParseError error) noexcept;

enum class UrlHostKind : std::uint8_t {
    Domain,  // lower-case ASCII after IDNA processing
    Ipv4,    // dotted decimal
    Ipv6,    // compressed, in brackets
    Opaque,  // the host of a non-special URL, percent-encoded
    Empty,   // "file:///x", "sc://"
};

// An origin: a (scheme, host, port) tuple, or opaque.
struct UrlOrigin {
    bool opaque = true;
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;

    // "null" when opaque, else "scheme://host" with ":port" when there is one.
    std::string serialize() const;
};

struct UrlRecord {
    std::string scheme;    // lower case, without ":"
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded
    std::optional<std::string> host;  // serialised; none for "mailto:x"
    UrlHostKind host_kind = UrlHostKind::Empty;
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    // Path segments; with an opaque path ("mailto:x") exactly one item.
    std::vector<std::string> path;
    bool has_opaque_path = false;
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    bool is_special() const noexcept;
    bool includes_credentials() const noexcept { return !username.empty() || !password.empty(); }

    std::string href(bool exclude_fragment = false) const;
    std::string protocol() const;  // "https:"
    std::string host_and_port() const;  // the URL class's `host`: "" without a host
    std::string hostname() const;  // "" without a host
    std::string port_text() const;  // "" without a port
    std::string pathname() const;
    std::string search() const;  // "?q", or "" for no or an empty query
    std::string hash() const;    // "#f", or "" for no or an empty fragment
    UrlOrigin origin() const;
};

// Parses `input` against an optional base URL (the basic URL parser
// without a state override).
Result<UrlRecord, UrlParseError> url_parse(std::string_view input, const UrlRecord* base = nullptr);
// The same with the base given as text, which is parsed first.
Result<UrlRecord, UrlParseError> url_parse_with_base(std::string_view input, std::string_view base);

// http, https, ws, wss, ftp and file.
bool url_scheme_is_special(std::string_view scheme) noexcept;
// 80 for http and ws, 443 for https and wss, 21 for ftp; none otherwise.
std::optional<std::uint16_t> url_default_port(std::string_view scheme) noexcept;

// application/x-www-form-urlencoded: name-value pairs in order, "+" read as
// a space, invalid UTF-8 replaced.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
FormPairs form_urlencoded_parse(std::string_view bytes);
// The same pairs one at a time, until `take` returns false (then false).
bool form_urlencoded_each(std::string_view bytes, const std::function<bool(std::string, std::string)>& take);
std::string form_urlencoded_serialize(const FormPairs& pairs);

}  // namespace qv
