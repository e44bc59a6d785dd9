// Reading a request for its site's script, whatever protocol carried it:
// the header count and size and the declared body length are checked
// before any body byte is read, a url-encoded or multipart form is read
// under the body limit (any other body is left unread), uploads are checked
// against the upload limit, and what the script may see is copied into a
// WebRequestData. Every error text begins with "Web request" or "Web
// upload" (answered 413).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lang/result.h"
#include "net/web/web_exchange.h"
#include "net/web/web_request_data.h"
#include "net/web/web_settings.h"
#include "net/web/web_site_state.h"

namespace qv {

// The header count, the header bytes and the Content-Length, in this order.
Result<void> web_request_check_head(const WebRequest& request, const WebSettings& settings);

// The error of a Content-Length value as received, before its size is
// compared with the limit: not valid header text, or not an unsigned
// decimal integer (surrounding white space and one leading "+" allowed);
// none when it is one.
std::optional<std::string> web_content_length_error(std::string_view value);

enum class WebFormKind { None, UrlEncoded, Multipart };
// By the Content-Type, cut at ";", trimmed and in lower case.
WebFormKind web_form_kind(const WebRequest& request);

// A header value a script sees as it is: visible ASCII, spaces and tabs.
bool web_header_text_visible(std::string_view value) noexcept;

// Everything but the form: method, path, query, cookies, session, headers
// and addresses.
WebRequestData web_request_data_base(const WebRequest& request, const std::optional<WebSession>& session);

// The fields of the url-encoded body `web_request_read` left in the data,
// read where the script runs (a large form never stalls the network
// thread); the field limit's text past it.
Result<void> web_request_form_fields(WebRequestData& data, const WebSettings& settings);

using WebReadDone = std::function<void(Result<WebRequestData>)>;
// Checks and reads the exchange's request; `done` runs once, on the
// exchange's executor or at once.
void web_request_read(const std::shared_ptr<WebExchange>& exchange, const SiteState& site,
                      const WebSettings& settings, WebReadDone done);

}  // namespace qv
