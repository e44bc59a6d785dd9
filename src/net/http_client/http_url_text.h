// URL texts of the HTTP client: the form messages show (credentials as
// "***"), the form the slow-call line shows, and the URL a request goes to.
#pragma once

#include <string>
#include <string_view>

#include "lang/result.h"
#include "net/http_client/reqwest_request.h"

namespace qv {

// The URL with a non-empty user name and a password shown as "***"; a text
// that does not parse comes back unchanged.
std::string redact_url_credentials(std::string_view text);

// The URL without query and fragment, credentials redacted; "<invalid-url>"
// for a text that does not parse.
std::string slow_call_url_text(std::string_view text);

// The URL a request goes to: the text unchanged without query pairs, else
// the parsed URL with the pairs appended to its query, form-encoded.
// Failure: "Invalid URL `{}`: {}".
Result<std::string> request_url_with_query(const std::string& url, const TextPairs& query);

}  // namespace qv
