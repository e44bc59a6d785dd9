// The methods of Date values. None changes the receiver; the constructors
// among them (from_string, from_timestamp, ...) ignore it.
#include <chrono>

#include "libs/date/date_core.h"

namespace qv {
namespace {

using Args = std::vector<Value>;
using Int128 = __int128;

// Also passed as `per_second` by from_nanos, where the scale factor in split_timestamp becomes 1.
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::string requires_argument(std::string_view method) {
    return "date." + std::string(method) + "() requires argument 1";
}

// The first argument, leniently as an integer.
Result<std::int64_t> int_argument(std::string_view method, const Args& args) {
    if (args.empty()) return fail(requires_argument(method));
    return value_to_int_lossy(args[0]);
}

// The second argument's display text, or the default unit.
std::string unit_argument(const Args& args, std::string_view fallback) {
    // The fallback covers a missing argument only; an empty text given as the unit is passed on
    // and then rejected by unit_millis.
    return args.size() > 1 ? value_to_string(args[1]) : std::string(fallback);
}

// Nanoseconds since 1970 in 128 bits: a 64-bit count would overflow about 292 years from the
// epoch, while supported dates reach tens of thousands of years.
Int128 instant_nanos(const DateObject& d) {
    return static_cast<Int128>(d.unix_seconds()) * kNanosPerSecond + d.nanosecond;
}

// A timestamp in units of 1/`per_second` seconds, split into whole seconds
// (toward negative infinity) and the non-negative rest in nanoseconds.
std::pair<std::int64_t, std::uint32_t> split_timestamp(std::int64_t n, std::int64_t per_second) {
    // C++ division truncates toward zero, so a negative rest is moved up by one second. With n =
    // -1 and per_second = 1000, the quotient 0 and rest -1 become second -1 and 999 ms, returned
    // as {-1, 999000000}.
    std::int64_t seconds = n / per_second;
    std::int64_t rest = n % per_second;
    if (rest < 0) {
        rest += per_second;
        --seconds;
    }
    // `per_second` must divide 1,000,000,000 exactly. As the rest is below `per_second`, the
    // product stays under one second and fits 32 bits.
    return {seconds, static_cast<std::uint32_t>(rest * (kNanosPerSecond / per_second))};
}

// Unit lengths for `add` and `diff`, in milliseconds; 0 for calendar months,
// -1 for anything else.
std::int64_t unit_millis(std::string_view unit, std::int64_t& months_per_unit) {
    // Cleared first, so after the call a nonzero value means a calendar unit. Months and years
    // have no fixed length and are therefore reported as a month count beside a return value of 0.
    months_per_unit = 0;
    if (unit == "millisecond" || unit == "milliseconds" || unit == "millis") return 1;
    if (unit == "second" || unit == "seconds") return 1000;
    if (unit == "minute" || unit == "minutes") return 60'000;
    if (unit == "hour" || unit == "hours") return 3'600'000;
    if (unit == "day" || unit == "days") return 86'400'000;
    if (unit == "week" || unit == "weeks") return 604'800'000;
    if (unit == "month" || unit == "months") months_per_unit = 1;
    else if (unit == "year" || unit == "years") months_per_unit = 12;
    return months_per_unit != 0 ? 0 : -1;
}

// Shared by from_millis, from_micros and from_nanos; `per_second` selects both the split and the
// wording of the error. The number is quoted as the caller gave it, not as split seconds.
Result<Value> from_timestamp_in(std::string_view method, const Args& args, std::int64_t per_second) {
    auto n = int_argument(method, args);
    if (!n) return fail(std::move(n).error());
    const auto [seconds, nanos] = split_timestamp(*n, per_second);
    const std::string shown = std::to_string(*n);
    if (per_second == 1000) {
        if (auto d = date_at_instant(seconds, nanos)) return std::move(*d);
        return fail("Millisecond timestamp `" + shown + "` cannot be converted to local time");
    }
    if (per_second == 1'000'000)
        return date_from_timestamp_parts(seconds, nanos, "Microsecond timestamp `" + shown + "`");
    return date_from_timestamp_parts(seconds, nanos, "Nanosecond Timestamp `" + shown + "`");
}

Result<Value> add(const DateObject& date, const Args& args) {
    auto amount = int_argument("add", args);
    if (!amount) return fail(std::move(amount).error());
    const std::string unit = unit_argument(args, "seconds");
    std::int64_t months_per_unit = 0;
    const std::int64_t millis = unit_millis(unit, months_per_unit);
    // Only -1 is an error here. Zero marks a calendar unit, which the next branch handles.
    if (millis < 0) return fail("date.add() does not support the `" + unit + "` unit");
    if (months_per_unit != 0) {
        std::int64_t months = 0;
        // An overflowing product is clamped to the 64-bit limit of the same sign, since a wrapped
        // one could look like a small, plausible shift. In normal cases 2 years become 24 months.
        if (__builtin_mul_overflow(*amount, months_per_unit, &months)) months = *amount < 0 ? INT64_MIN : INT64_MAX;
        return date_add(date, months);
    }
    // An exact duration: the local clock moves by an hour less or more across
    // a daylight-saving change.
    const Int128 target = instant_nanos(date) + static_cast<Int128>(*amount) * millis * 1'000'000;
    Int128 seconds = target / kNanosPerSecond;
    Int128 rest = target % kNanosPerSecond;
    // Same rounding as split_timestamp, because the nanosecond part is unsigned: a target of -1 ns
    // becomes second -1 with 999,999,999 ns.
    if (rest < 0) {
        rest += kNanosPerSecond;
        --seconds;
    }
    const char* outside = "date.add(): result is outside the supported date range";
    // Must come before the narrowing cast, which would otherwise wrap a distant target into an
    // unrelated date. The narrower calendar range is left to date_at_instant.
    if (seconds < INT64_MIN || seconds > INT64_MAX) return fail(outside);
    if (auto d = date_at_instant(static_cast<std::int64_t>(seconds), static_cast<std::uint32_t>(rest)))
        return std::move(*d);
    return fail(outside);
}

// The other side of `diff`: a Date, Unix seconds or a date text.
Result<Value> diff_operand(const Args& args) {
    if (args.empty()) return fail(requires_argument("diff"));
    const Value& other = args[0];
    // Numbers are taken as Unix seconds whatever unit the result is asked in. Both number and text
    // can fail to convert, and diff passes that error on unchanged.
    switch (other.kind()) {
        case ValueKind::Date: return other;
        case ValueKind::Int: return date_from_timestamp_local(other.as_int());
        case ValueKind::Float: return date_from_timestamp_local(float_to_int_saturating(other.as_float()));
        case ValueKind::String: return date_parse_string(other.text());
        default:
            return fail("date.diff() argument 1 must be a Date, timestamp, or date string; received " +
                        std::string(value_type_name(other)));
    }
}

Result<Value> diff(const DateObject& date, const Args& args) {
    auto other = diff_operand(args);
    if (!other) return other;
    // Positive when the receiver is the later of the two. Both sides are instants, so their local
    // offsets play no part.
    const Int128 distance = instant_nanos(date) - instant_nanos(other->as_date());
    const std::string unit = unit_argument(args, "millis");
    std::int64_t months_per_unit = 0;
    const std::int64_t millis = unit_millis(unit, months_per_unit);
    // Zero is refused as well as -1, so months and years, which `add` accepts, are errors here.
    if (millis <= 0) return fail("date.diff() does not support the `" + unit + "` unit");
    // Truncation toward zero at each step: whole milliseconds, or whole
    // seconds divided by the unit's length.
    if (millis == 1) return Value::integer(static_cast<std::int64_t>(distance / 1'000'000));
    // With unit "hours", a distance of 90 minutes gives 5400 / 3600 = 1, and -90 minutes gives -1
    // rather than -2.
    const Int128 whole_seconds = distance / kNanosPerSecond;
    return Value::integer(static_cast<std::int64_t>(whole_seconds / (millis / 1000)));
}

// Midnight is looked up again as a local time, because the offset then may differ from the
// receiver's own. If midnight occurs twice that day the earlier one is taken; if it was skipped
// the call fails, with "start_of_day" quoted as the text.
Result<Value> start_of_day(const DateObject& date) {
    const LocalFields f = date_local_fields(date);
    return date_from_local_naive(NaiveDateTime{f.days * 86400, 0}, "start_of_day");
}

// ISO 8601: weeks start on Monday, and week 1 holds the year's first Thursday.
unsigned iso_weekday(std::int64_t days) {
    // Monday is 1 and Sunday 7. Day 0, 1970-01-01, gives 4, a Thursday.
    return std::chrono::weekday{std::chrono::sys_days{std::chrono::days{days}}}.iso_encoding();
}

unsigned iso_week(std::int64_t days) {
    using namespace std::chrono;
    // Moves to the Thursday of the same Monday-based week, whose year is the one the week belongs
    // to. Friday 2021-01-01 moves back to 2020-12-31, 365 days after 2020-01-01, so the week is
    // 365 / 7 + 1 = 53.
    const std::int64_t thursday = days + 4 - static_cast<std::int64_t>(iso_weekday(days));
    const year_month_day ymd{sys_days{std::chrono::days{thursday}}};
    const std::int64_t jan1 = sys_days{ymd.year() / January / 1}.time_since_epoch().count();
    return static_cast<unsigned>((thursday - jan1) / 7 + 1);
}

unsigned yearday(const LocalFields& f) {
    using namespace std::chrono;
    const std::int64_t jan1 = sys_days{year{f.year} / January / 1}.time_since_epoch().count();
    // Counts from 1: January 1 gives 1 and February 1 gives 32.
    return static_cast<unsigned>(f.days - jan1 + 1);
}

Value text_result(Result<std::string> text) { return Value::string(text.value()); }

}  // namespace

// Names are compared exactly and the first match returns. Constructors, arithmetic and instant
// readings come first; the local calendar fields are worked out only for names that get past them.
Result<Value> date_call(const DateObject& date, std::string_view name, const Args& args) {
    if (name == "format") {
        const std::string format = args.empty() ? std::string(kDateDefaultFormat) : value_to_string(args[0]);
        auto text = date_to_display_string(date, format);
        if (!text) return fail(std::move(text).error());
        return Value::string(*text);
    }
    if (name == "from_string") {
        if (args.empty()) return fail(requires_argument(name));
        return date_parse_string(value_to_string(args[0]));
    }
    if (name == "from_timestamp") {
        auto seconds = int_argument(name, args);
        if (!seconds) return fail(std::move(seconds).error());
        return date_from_timestamp_local(*seconds);
    }
    if (name == "from_millis") return from_timestamp_in(name, args, 1000);
    if (name == "from_micros") return from_timestamp_in(name, args, 1'000'000);
    if (name == "from_nanos") return from_timestamp_in(name, args, kNanosPerSecond);
    if (name == "add") return add(date, args);
    if (name == "diff") return diff(date, args);
    if (name == "start_of_day") return start_of_day(date);

    const std::int64_t seconds = date.unix_seconds();
    if (name == "timestamp") return Value::integer(seconds);
    // Seconds are rounded down and the fraction is never negative, so adding them is right before
    // 1970 too: second -1 with 999 ms gives -1, the value from_millis started from.
    if (name == "timestamp_millis") return Value::integer(seconds * 1000 + date.nanosecond / 1'000'000);
    if (name == "timestamp_micros") return Value::integer(seconds * 1'000'000 + date.nanosecond / 1000);
    if (name == "timestamp_nanos") {
        std::int64_t nanos = 0;
        // Nanoseconds leave the 64-bit range about 292 years from 1970, well inside the supported
        // dates. The result is then 0, the same number the epoch itself gives, and not an error.
        if (__builtin_mul_overflow(seconds, kNanosPerSecond, &nanos) ||
            __builtin_add_overflow(nanos, static_cast<std::int64_t>(date.nanosecond), &nanos))
            return Value::integer(0);
        return Value::integer(nanos);
    }

    const LocalFields f = date_local_fields(date);
    if (name == "year") return Value::integer(f.year);
    if (name == "month") return Value::integer(f.month);
    if (name == "day") return Value::integer(f.day);
    if (name == "hour") return Value::integer(f.hour);
    if (name == "minute") return Value::integer(f.minute);
    if (name == "second") return Value::integer(f.second);
    // These three give the whole fraction of the second in different units, not successive groups
    // of digits: 123,456,789 ns reads as 123, 123456 and 123456789.
    if (name == "millis") return Value::integer(f.nanos / 1'000'000);
    if (name == "micros") return Value::integer(f.nanos / 1000);
    if (name == "nanos") return Value::integer(f.nanos);
    if (name == "weekday") return Value::integer(iso_weekday(f.days));
    if (name == "week") return Value::integer(iso_week(f.days));
    if (name == "yearday") return Value::integer(yearday(f));
    // Months 1-3 give 1 and months 10-12 give 4; May gives (5 - 1) / 3 + 1 = 2.
    if (name == "quarter") return Value::integer((f.month - 1) / 3 + 1);
    if (name == "to_string") return text_result(date_to_display_string(date, kDateDefaultFormat));
    return fail("date has no method `" + std::string(name) + "`");
}

}  // namespace qv
