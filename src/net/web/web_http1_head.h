// What an HTTP/1.1 request's head must hold before it is served, as RFC
// 9112 says, beyond what the parser checks: a Transfer-Encoding ends in
// "chunked" (else the body's end is unknown and a proxy before the server
// may see another request in it), and there is exactly one Host line (none
// is allowed in HTTP/1.0) whose value is a host and port.
#pragma once

#include <optional>
#include <string_view>

#include "net/web/web_exchange.h"

namespace qv {

// Why the request is answered 400 and its connection closed; none when it
// may be served. Reads the request's headers, version and host.
std::optional<std::string_view> web_http1_head_fault(const WebRequest& request);

// Whether `text` is a URI host with an optional port (RFC 3986's uri-host
// [":" port]); empty is one.
bool web_host_text_valid(std::string_view text) noexcept;

// The authority of an absolute-form request target ("http://a.example:8080/x"
// gives "a.example:8080", without user information); none for other forms.
std::optional<std::string_view> web_target_authority(std::string_view target) noexcept;

}  // namespace qv
