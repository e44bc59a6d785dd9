// Reading date texts: a Unix timestamp, or a local date-time in one of
// eight fixed layouts tried in order.
#include <chrono>

#include "lang/white_space.h"
#include "libs/date/date_core.h"

namespace qv {
namespace {

// "%Y-%m-%d %H:%M:%S" and its variants: the date separator, the separator
// before the time, and how many time fields follow (0, 2 or 3).
struct Layout {
    // The date separator is required in both places, so "2024-01/02" matches no layout.
    char date_sep;
    char time_sep;
    int time_fields;
};
// match_layout demands the whole text, so a shorter layout cannot accept the start of a longer
// text. "2024-01-02 10:30" fails the three-field layouts for want of a second ':' and matches the
// fifth. The 'T' forms need seconds.
constexpr Layout kLayouts[] = {
    {'-', ' ', 3}, {'/', ' ', 3}, {'-', 'T', 3}, {'/', 'T', 3},
    {'-', ' ', 2}, {'/', ' ', 2}, {'-', ' ', 0}, {'/', ' ', 0},
};

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}
    bool done() const { return at_ == text_.size(); }
    // Moves on only when the character matches; at the end of the text it answers false.
    bool take(char c) {
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    // Between 1 and `max_digits` decimal digits.
    std::optional<std::int64_t> number(std::size_t max_digits) {
        // The callers' limits of 2, 4 and 9 digits keep the sum far from overflow. Digits past the
        // limit stay unread, and the next separator or end check then rejects them.
        std::int64_t v = 0;
        std::size_t n = 0;
        while (n < max_digits && at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            v = v * 10 + (text_[at_++] - '0');
            ++n;
        }
        if (n == 0) return std::nullopt;
        return v;
    }
    // Four digits at most, or a sign and more digits for distant years.
    std::optional<std::int64_t> year() {
        if (take('-')) {
            auto v = number(9);
            // The sign is applied after reading, so "-5-01-01" is year -5, with the second '-'
            // left as the separator.
            return v ? std::optional(-*v) : std::nullopt;
        }
        if (take('+')) return number(9);
        return number(4);
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

std::optional<NaiveDateTime> match_layout(std::string_view text, const Layout& layout) {
    using namespace std::chrono;
    Scanner s(text);
    const auto y = s.year();
    if (!y || !s.take(layout.date_sep)) return std::nullopt;
    const auto mo = s.number(2);
    if (!mo || !s.take(layout.date_sep)) return std::nullopt;
    const auto d = s.number(2);
    if (!d) return std::nullopt;
    std::int64_t h = 0, mi = 0, sec = 0;
    if (layout.time_fields > 0) {
        if (!s.take(layout.time_sep)) return std::nullopt;
        auto hv = s.number(2);
        if (!hv || !s.take(':')) return std::nullopt;
        auto mv = s.number(2);
        if (!mv) return std::nullopt;
        h = *hv;
        mi = *mv;
        if (layout.time_fields == 3) {
            if (!s.take(':')) return std::nullopt;
            auto sv = s.number(2);
            if (!sv) return std::nullopt;
            sec = *sv;
        }
    }
    if (!s.done()) return std::nullopt;
    // Checked before the calendar types are built, since they store a year in a narrow integer.
    // The fields have no lower check because number() cannot give a negative; second 60 is
    // refused.
    if (*y < kDateMinYear || *y > kDateMaxYear || h > 23 || mi > 59 || sec > 59) return std::nullopt;
    const year_month_day ymd{year{static_cast<int>(*y)}, month{static_cast<unsigned>(*mo)},
                             day{static_cast<unsigned>(*d)}};
    // Catches what the digit limits let through, such as month 0, month 13 or February 30.
    if (!ymd.ok()) return std::nullopt;
    const std::int64_t days_since = sys_days{ymd}.time_since_epoch().count();
    // 1970-01-02 01:02:03 gives 86400 + 3600 + 120 + 3 = 90123, still in local time with no offset
    // applied.
    return NaiveDateTime{days_since * 86400 + h * 3600 + mi * 60 + sec, 0};
}

}  // namespace

Result<Value> date_parse_string(std::string_view raw) {
    const std::string_view text = trim_white_space(raw);
    if (text.empty()) return fail("date() cannot parse an empty date string");
    // Integers go first, so "2024" means 2024 seconds after the epoch and not a year.
    if (auto seconds = parse_integer_text(text)) return date_from_timestamp_local(*seconds);
    // The first layout that matches decides: if its local time does not exist, that error is
    // returned and no later layout is tried.
    for (const Layout& layout : kLayouts)
        if (auto local = match_layout(text, layout)) return date_from_local_naive(*local, text);
    return fail("date() cannot parse a date string `" + std::string(text) + "`");
}

}  // namespace qv
