// The text of an answer's body: decoded by the charset its Content-Type
// names (UTF-8 when it names none or one we do not know), a byte-order mark
// choosing its own encoding, invalid bytes shown as U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The `charset` parameter of a Content-Type value that parses as a MIME type.
std::optional<std::string> content_type_charset(std::string_view content_type);

// `body` as UTF-8 text.
std::string decode_body_text(std::string_view body, std::string_view charset_label);

}  // namespace qv
