// The "; name=value" parameters that follow a header's leading token
// (Content-Type, Content-Disposition), read by one cursor for both.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"

namespace qv {

// How strictly the parameters are read. A media type follows RFC 9110: no
// space around "=", a token or a quoted string whose backslash escapes any
// character. A form part's disposition is read as browsers write it: spaces
// around "=", an unquoted value up to the next ";" or space (empty allowed),
// and a backslash escaping only a quote or a backslash (file names keep theirs).
enum class HeaderParamStyle { MediaType, FormDisposition };

struct HeaderParam {
    std::string_view name;  // as written
    std::string value;      // unquoted
};

struct HeaderParamError {
    enum class Kind { NoSemicolon, InvalidName, UnclosedQuote, MissingValue } kind;
    std::size_t position;  // where the reader stopped in the text
};

// Reads the parameters of `text` from `position` to its end; a trailing ";"
// is tolerated.
Result<std::vector<HeaderParam>, HeaderParamError> read_header_params(std::string_view text, std::size_t position,
                                                                      HeaderParamStyle style);

}  // namespace qv
