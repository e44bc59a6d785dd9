// The file of one stored credential: a JSON object of `schema` (1: the
// secret as plain text, 2: sealed), `credential_id` and `api_key`, or an
// array of the three values in that order. Every copy of its bytes is
// cleared after use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/protection/secret_bytes.h"

namespace qv {

struct CredentialFile {
    std::uint32_t schema = 0;
    std::string credential_id;
    SecretBytes api_key;
};

// None for anything else: a missing or repeated member, a wrong type, or
// more than white space after the value. Unknown members are ignored.
std::optional<CredentialFile> parse_credential_file(std::string_view bytes);

// The sealed form's text: two-space indentation, one member per line, no
// line break after the closing brace.
SecretBytes credential_file_text(std::string_view credential_id, std::string_view api_key);

}  // namespace qv
