/*
 * Turns seconds since 1970 into HTTP date text and back with integer arithmetic alone, so neither
 * locale nor time zone plays a part. Writing splits the seconds into days and a rest, gets the
 * calendar date from civil_from_days and fills a fixed layout. Reading tries three layouts in
 * turn, each with a fresh Reader, and passes the fields to seconds_of, which checks their ranges
 * before days_from_civil. The only state kept between calls is the per-thread text behind
 * http_date_now.
 */
#include "net/web/web_http_date.h"

#include <chrono>
#include <cstdint>

namespace qv {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// http_date indexes this by month - 1 and Reader::month returns the index plus one, so the order
// must stay.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (Howard Hinnant's civil calendar algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years run from March, which puts a leap day last: January and February belong to the year
    // before. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
    // 135080 - 719468 gives 0.
    y -= m <= 2;
    // Division truncates toward zero; subtracting 399 makes negative years round down, so yoe
    // stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March as 0, so 10 and 11 are January and February, for which the next
    // line adds the year back.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

void two_digits(std::string& out, unsigned n) {
    out += static_cast<char>('0' + n / 10 % 10);
    out += static_cast<char>('0' + n % 10);
}

// A small reader over the text of a date.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}
    // Consumes the word only on a match; the asctime day relies on this when it tests for a second
    // space.
    bool literal(std::string_view word) {
        if (!s_.starts_with(word)) return false;
        s_.remove_prefix(word.size());
        return true;
    }
    // Takes exactly `digits` digits; on failure the text is untouched, but `out` may have changed.
    bool number(unsigned digits, unsigned& out) {
        if (s_.size() < digits) return false;
        out = 0;
        for (unsigned i = 0; i < digits; ++i) {
            if (s_[i] < '0' || s_[i] > '9') return false;
            out = out * 10 + static_cast<unsigned>(s_[i] - '0');
        }
        s_.remove_prefix(digits);
        return true;
    }
    bool month(unsigned& out) {
        for (unsigned i = 0; i < 12; ++i) {
            if (literal(kMonths[i])) {
                out = i + 1;
                return true;
            }
        }
        return false;
    }
    bool time(unsigned& h, unsigned& mi, unsigned& sec) {
        return number(2, h) && literal(":") && number(2, mi) && literal(":") && number(2, sec);
    }
    bool skip_day_name(std::string_view separator) {
        const std::size_t at = s_.find(separator);
        if (at == std::string_view::npos || at < 3) return false;
        s_.remove_prefix(at + separator.size());
        return true;
    }
    bool done() const { return s_.empty(); }

private:
    std::string_view s_;
};

std::optional<std::int64_t> seconds_of(std::int64_t year, unsigned month, unsigned day, unsigned h, unsigned mi,
                                       unsigned sec) {
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    return days_from_civil(year, month, day) * 86400 + h * 3600 + mi * 60 + sec;
}

}  // namespace

std::string http_date(std::int64_t unix_seconds) {
    std::int64_t days = unix_seconds / 86400;
    std::int64_t rem = unix_seconds % 86400;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 gives day 0 and rest
    // -1, which become day -1 and 86399, 23:59:59 on 31 Dec 1969.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);
    const auto weekday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    std::string out;
    out.reserve(29);
    out += kDays[weekday];
    out += ", ";
    two_digits(out, day);
    out += ' ';
    out += kMonths[month - 1];
    out += ' ';
    out += std::to_string(year);
    out += ' ';
    two_digits(out, static_cast<unsigned>(rem / 3600));
    out += ':';
    two_digits(out, static_cast<unsigned>(rem / 60 % 60));
    out += ':';
    two_digits(out, static_cast<unsigned>(rem % 60));
    out += " GMT";
    return out;
}

// The reference is to the calling thread's own string, which a later call on that thread may
// overwrite.
const std::string& http_date_now() {
    thread_local std::int64_t second = INT64_MIN;
    thread_local std::string text;
    // Tests for a difference, not for a later time, so a clock set back also renews the text.
    if (const std::int64_t now = unix_now(); now != second) {
        text = http_date(now);
        second = now;
    }
    return text;
}

std::optional<std::int64_t> http_date_parse(std::string_view text) {
    // The three attempts share these: a failed one may leave values behind, but a layout that
    // matches has written all six.
    unsigned day = 0, month = 0, year = 0, h = 0, mi = 0, sec = 0;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (Reader r(text); r.skip_day_name(", ") && r.number(2, day) && r.literal(" ") && r.month(month) &&
                        r.literal(" ") && r.number(4, year) && r.literal(" ") && r.time(h, mi, sec) &&
                        r.literal(" GMT") && r.done())
        return seconds_of(year, month, day, h, mi, sec);
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year within 50 years.
    if (Reader r(text); r.skip_day_name(", ") && r.number(2, day) && r.literal("-") && r.month(month) &&
                        r.literal("-") && r.number(2, year) && r.literal(" ") && r.time(h, mi, sec) &&
                        r.literal(" GMT") && r.done())
        return seconds_of(year < 70 ? 2000 + year : 1900 + year, month, day, h, mi, sec);
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (Reader r(text); r.skip_day_name(" ") && r.month(month) && r.literal(" ") &&
                        (r.literal(" ") ? r.number(1, day) : r.number(2, day)) && r.literal(" ") &&
                        r.time(h, mi, sec) && r.literal(" ") && r.number(4, year) && r.done())
        return seconds_of(year, month, day, h, mi, sec);
    return std::nullopt;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace qv
