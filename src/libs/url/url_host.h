// The host parser: IPv6 in brackets, opaque hosts of non-special URLs, and
// domains (IDNA processing, then IPv4 when the domain ends in a number).
#pragma once

#include <string>
#include <string_view>

#include "lang/result.h"
#include "libs/url/url_parser.h"

namespace qv {

struct UrlHost {
    UrlHostKind kind = UrlHostKind::Empty;
    std::string text;  // serialised
};

// `input` is the host as written (UTF-8, still percent-encoded); opaque
// for the URLs whose scheme is not special.
Result<UrlHost, UrlParseError> url_host_parse(std::string_view input, bool is_opaque);

}  // namespace qv
