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

struct MimeType {
    std::string type;     // lower case
    std::string subtype;  // lower case
    std::vector<std::pair<std::string, std::string>> params;  // names lower case, values unquoted
};

// "type/subtype" with optional "; name=value" parameters (token or quoted
// string values); the error is the reason the text is not one.
Result<MimeType> parse_mime_type(std::string_view text);

// The value of the parameter `name` (lower case), if present.
std::optional<std::string> mime_param(const MimeType& mime, std::string_view name);

// The type registered for a file's extension; "application/octet-stream"
// for unknown ones.
std::string_view mime_type_for_path(std::string_view path);

}  // namespace qv
