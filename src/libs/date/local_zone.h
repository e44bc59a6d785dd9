// The process's local time zone (TZ, else /etc/localtime), read through the
// C library at every call so that a changed TZ takes effect at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::date_zone {

// The offset in seconds east of UTC in force at the Unix second `t`; none
// when the C library cannot convert it.
std::optional<std::int32_t> offset_at(std::int64_t t);

// The zone's abbreviation at `t` when its offset there is `offset`.
std::optional<std::string> abbreviation_at(std::int64_t t, std::int32_t offset);

// The instants whose local wall-clock reading is `local` (seconds since
// 1970-01-01 00:00 local): none inside a skipped hour, two inside a
// repeated one.
struct LocalInstants {
    int count = 0;
    std::int64_t earliest = 0;
};
LocalInstants instants_of_local(std::int64_t local);

}  // namespace qv::date_zone
