// Making Date values: from instants, from local readings, and by calendar
// months.
#include "libs/date/date_core.h"

#include <algorithm>
#include <chrono>

#include "libs/date/local_zone.h"

namespace qv {
namespace {

using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

// Builds Date values within a fixed range of years and splits them into local calendar fields.
// Instants go through date_at_instant, which looks up the zone's offset and checks the range.
// Local readings go through resolve_local, which finds the matching instant and then joins the
// same path. Month arithmetic splits a date into fields, moves the month and resolves the new
// reading. Helpers signal failure with an empty optional, which the public functions turn into an
// error text or, for the current time, a UTC date.
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kMinSeconds =
    sys_days{year{kDateMinYear} / 1 / 1}.time_since_epoch().count() * kSecondsPerDay;
// The last second of the final day, so both ends of the range are inclusive.
constexpr std::int64_t kMaxSeconds =
    sys_days{year{kDateMaxYear} / 12 / 31}.time_since_epoch().count() * kSecondsPerDay + kSecondsPerDay - 1;

bool in_range(std::int64_t seconds) { return seconds >= kMinSeconds && seconds <= kMaxSeconds; }

// Rounds toward negative infinity, whereas C++ division rounds toward zero. For -1 and 86400 the
// plain quotient is 0 and the result is -1, which places the second before the epoch in the
// previous day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The one instant of a local reading; none when it is skipped, or repeated
// and `unique` is asked for.
std::optional<Value> resolve_local(NaiveDateTime local, bool unique) {
    if (!in_range(local.seconds)) return std::nullopt;
    const date_zone::LocalInstants found = date_zone::instants_of_local(local.seconds);
    // A count of 0 is a reading skipped by a clock change. A repeated reading passes when `unique`
    // is false, and the earliest instant is taken.
    if (found.count == 0 || (unique && found.count != 1)) return std::nullopt;
    return date_at_instant(found.earliest, local.nanos);
}

}  // namespace

// Adds the offset first and then splits the sum as if it were UTC. With a local sum of -1 the day
// is -1 and the second of the day is -1 + 86400 = 86399, which reads 23:59:59 on 31 December 1969.
LocalFields date_local_fields(const DateObject& date) {
    const std::int64_t local = date.unix_seconds() + date.offset_seconds;
    LocalFields f;
    f.days = floor_div(local, kSecondsPerDay);
    const std::int64_t second_of_day = local - f.days * kSecondsPerDay;
    const year_month_day ymd{sys_days{std::chrono::days{f.days}}};
    f.year = static_cast<int>(ymd.year());
    f.month = static_cast<unsigned>(ymd.month());
    f.day = static_cast<unsigned>(ymd.day());
    f.hour = static_cast<int>(second_of_day / 3600);
    f.minute = static_cast<int>(second_of_day / 60 % 60);
    f.second = static_cast<int>(second_of_day % 60);
    f.nanos = date.nanosecond;
    return f;
}

std::optional<Value> date_at_instant(std::int64_t seconds, std::uint32_t nanos) {
    if (!in_range(seconds)) return std::nullopt;
    const auto offset = date_zone::offset_at(seconds);
    // The local reading must be in range too: near either end the offset can push a valid instant
    // into a year outside the limits.
    if (!offset || !in_range(seconds + *offset)) return std::nullopt;
    return Value::date(DateObject::from_unix(seconds, nanos, *offset));
}

Value date_now() {
    using namespace std::chrono;
    const auto since = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // Flooring keeps the remainder between 0 and 999,999,999 even for a clock before 1970, so it
    // fits the unsigned nanosecond field.
    const std::int64_t seconds = floor_div(since, 1'000'000'000);
    const auto nanos = static_cast<std::uint32_t>(since - seconds * 1'000'000'000);
    if (auto d = date_at_instant(seconds, nanos)) return std::move(*d);
    // The clock is within the range; an unreadable zone shows UTC.
    return Value::date(DateObject::from_unix(seconds, nanos, 0));
}

Result<Value> date_from_timestamp_local(std::int64_t seconds) {
    if (auto d = date_at_instant(seconds, 0)) return std::move(*d);
    return fail("Timestamp `" + std::to_string(seconds) + "` cannot be converted to local time");
}

// Differs from date_from_timestamp_local in keeping nanoseconds and in letting the caller word the
// start of the message.
Result<Value> date_from_timestamp_parts(std::int64_t seconds, std::uint32_t nanos, std::string_view prefix) {
    if (auto d = date_at_instant(seconds, nanos)) return std::move(*d);
    return fail(std::string(prefix) + " cannot be converted to local time");
}

Result<Value> date_from_local_naive(NaiveDateTime local, std::string_view text) {
    // Accepts a reading that occurs twice and takes the earlier instant; date_add refuses such a
    // reading.
    if (auto d = resolve_local(local, false)) return std::move(*d);
    return fail("date string `" + std::string(text) + "` does not have a corresponding local time");
}

Result<Value> date_add(const DateObject& date, std::int64_t months) {
    const auto raw = static_cast<std::uint64_t>(months);
    // Negation is done in unsigned arithmetic because the smallest 64-bit value has no positive
    // counterpart and negating it as signed would overflow.
    const std::uint64_t magnitude = months < 0 ? 0 - raw : raw;
    if (magnitude > 0xFFFFFFFFull) return fail("date.add(): month count is too large");
    const char* outside = "date.add(): result is outside the supported date range";
    // Counts from 2^31 to 2^32 - 1 get the range message and larger ones the message above.
    // Stopping both here keeps the month sum below far from overflow.
    if (magnitude >= 0x80000000ull) return fail(outside);

    const LocalFields f = date_local_fields(date);
    // Counts months from year 0 with January as 0. For January 2024 plus 1 this is 2024 * 12 + 0 +
    // 1 = 24289, giving year 2024 and month 2; minus 1 gives 24287, which is December 2023.
    const std::int64_t month_index = static_cast<std::int64_t>(f.year) * 12 + (f.month - 1) + months;
    const std::int64_t y = floor_div(month_index, 12);
    // Must come before the year is narrowed to int for the calendar types.
    if (y < kDateMinYear || y > kDateMaxYear) return fail(outside);
    const auto m = static_cast<unsigned>(month_index - y * 12 + 1);
    const auto last = std::chrono::year_month_day_last{year{static_cast<int>(y)} / std::chrono::month{m} /
                                                       std::chrono::last};
    // A day missing from the target month becomes its last day: 31 January 2024 plus one month is
    // 29 February.
    const unsigned day = std::min(f.day, static_cast<unsigned>(last.day()));
    const year_month_day target{year{static_cast<int>(y)}, std::chrono::month{m}, std::chrono::day{day}};
    const std::int64_t target_days = sys_days{target}.time_since_epoch().count();
    // The local time of day is carried over, not the elapsed seconds, so the offset may differ
    // from the original date's.
    const NaiveDateTime local{target_days * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second, f.nanos};
    // Asks for a unique instant, so a result that a clock change skips or repeats fails with the
    // same message as one out of range.
    if (auto d = resolve_local(local, true)) return std::move(*d);
    return fail(outside);
}

}  // namespace qv
