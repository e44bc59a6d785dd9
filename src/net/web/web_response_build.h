// The response of a request's script run: the body under the response body
// limit, "Server: QV" and the default type, the script's headers, status
// and redirect (each checked before it is set), its cookies and session
// written back, and a file the script chose to send (conditional and range
// requests, 1 MiB reads, "nosniff"). The first step that fails gives the
// request's error text, answered 500; headers set before it stay.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lang/result.h"
#include "net/web/web_exchange.h"
#include "net/web/web_request_job.h"
#include "net/web/web_settings.h"

namespace qv {

// RFC 6265: a cookie name is a token; a value is cookie-octets, optionally
// between double quotes.
bool web_cookie_name_valid(std::string_view name) noexcept;
bool web_cookie_value_valid(std::string_view value) noexcept;

// Fills the exchange's response (and replaces its session) from `result`.
Result<void> web_response_build(WebJobResult& result, WebExchange& exchange, const WebSettings& settings);

// The answer to a request whose path failed: 413 when the request was past
// a limit, else 500, as plain text.
void web_error_answer(WebResponse& response, std::string body, bool over_limit);
// Whether a text of the request's reading refuses it for a limit: those
// begin with "Web request" or "Web upload".
bool web_error_is_over_limit(std::string_view text) noexcept;

}  // namespace qv
