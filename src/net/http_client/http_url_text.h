// URL texts of the HTTP client: the form messages show (credentials as
// "***"), the form the slow-call line shows, and the URL a request goes to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lang/result.h"
#include "net/http_client/reqwest_request.h"

namespace qv {

// `text` with its control characters (below U+0020, and U+007F) written
// as escapes ("\r", "\n", "\t", "\x1b"), so that a message or a log line
// shows them instead of acting on them.
std::string escape_control_characters(std::string_view text);

// The URL with a non-empty user name and a password shown as "***". A text
// that does not parse has the user information before the "@" of what
// looks like its authority masked the same way; control characters are
// escaped.
std::string redact_url_credentials(std::string_view text);

// The URL without query and fragment, credentials redacted; "<invalid-url>"
// for a text that does not parse.
std::string slow_call_url_text(std::string_view text);

// "Slow QV HTTP call: {method} {url} took {ms} milliseconds" and a line
// feed, the method escaped and the URL in its slow-call form.
std::string slow_call_line(std::string_view method, std::string_view url, std::uint64_t ms);

// The URL a request goes to: the text unchanged without query pairs, else
// the parsed URL with the pairs appended to its query, form-encoded.
// Failure: "Invalid URL `{}`: {}".
Result<std::string> request_url_with_query(const std::string& url, const TextPairs& query);

}  // namespace qv
