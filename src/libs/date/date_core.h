// Date values: an instant kept with the local offset that applied to it
// when it was made. The operations answer a value or an error text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "lang/value.h"

namespace qv {

// Supported dates: the years of the C++ calendar types, -32767 to 32767,
// both for the instant (UTC) and for its local reading.
inline constexpr int kDateMinYear = -32767;
inline constexpr int kDateMaxYear = 32767;

// A wall-clock reading without zone: seconds since 1970-01-01 00:00 of the
// same clock, and the fraction of the second.
struct NaiveDateTime {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
};

// The local reading of a date (its instant plus its own offset).
struct LocalFields {
    int year = 1970;
    unsigned month = 1, day = 1;  // 1-12, 1-31
    int hour = 0, minute = 0, second = 0;
    std::uint32_t nanos = 0;
    std::int64_t days = 0;  // days since 1970-01-01 of the local date
};
LocalFields date_local_fields(const DateObject& date);

// The Date of an instant with the local offset in force there; none outside
// the supported dates.
std::optional<Value> date_at_instant(std::int64_t seconds, std::uint32_t nanos);
// The current time.
Value date_now();

// "Timestamp `{}` cannot be converted to local time" outside the range.
Result<Value> date_from_timestamp_local(std::int64_t seconds);
// "{prefix} cannot be converted to local time" outside the range.
Result<Value> date_from_timestamp_parts(std::int64_t seconds, std::uint32_t nanos, std::string_view prefix);
// The earlier instant of a repeated local time; a skipped one gives
// "date string `{text}` does not have a corresponding local time".
Result<Value> date_from_local_naive(NaiveDateTime local, std::string_view text);

// A Unix timestamp, or a local date-time in one of the fixed layouts.
Result<Value> date_parse_string(std::string_view text);

// The default format, also the display text of a Date.
inline constexpr std::string_view kDateDefaultFormat = "%Y-%m-%d %H:%M:%S";
// The local reading written with strftime-style conversions; an unknown or
// incomplete conversion gives an error text.
Result<std::string> date_to_display_string(const DateObject& date, std::string_view format);

// Shifts the local date by calendar months, keeping the time of day (the
// day clamped to the target month); the result must be a local time that
// exists exactly once.
Result<Value> date_add(const DateObject& date, std::int64_t months);

// Every method of a Date receiver.
Result<Value> date_call(const DateObject& date, std::string_view name, const std::vector<Value>& args);

}  // namespace qv
