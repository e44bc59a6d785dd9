// HTTP dates: written as IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
// read in any of the three forms HTTP allows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Seconds since 1970 in UTC as an IMF-fixdate.
std::string http_date(std::int64_t unix_seconds);
// The current time as an IMF-fixdate, made at most once a second per thread.
const std::string& http_date_now();
// The seconds an IMF-fixdate, an RFC 850 date or an asctime date names;
// none for anything else.
std::optional<std::int64_t> http_date_parse(std::string_view text);
// The current time in seconds since 1970.
std::int64_t unix_now();

}  // namespace qv
