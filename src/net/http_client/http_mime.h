// MIME types as the HTTP client reads them: the Content-Type of an answer
// (for its charset) and the type given for a multipart file part.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lang/result.h"

namespace qv {

// A character of an HTTP token (RFC 9110): letters, digits and !#$%&'*+-.^_`|~.
bool is_http_token_char(unsigned char c) noexcept;

struct MimeType {
    std::string type;     // lower case
    std::string subtype;  // lower case
    std::vector<std::pair<std::string, std::string>> params;  // names lower case, values unquoted
};

// "type/subtype" with optional "; name=value" parameters (token or quoted
// string values); the error is the reason the text is not one.
Result<MimeType> parse_mime_type(std::string_view text);

// The text of a MIME type: "type/subtype", then "; name=value" for each
// parameter, the value quoted when it is not a token.
std::string mime_type_text(const MimeType& mime);

// The value of the parameter `name` (lower case), if present.
std::optional<std::string> mime_param(const MimeType& mime, std::string_view name);

// The type registered for a file's extension; "application/octet-stream"
// for unknown ones.
std::string_view mime_type_for_path(std::string_view path);

}  // namespace qv
