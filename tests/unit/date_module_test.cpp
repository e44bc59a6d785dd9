// The Date module's pieces that scripts cannot reach one by one: how local
// readings resolve to instants, that the value display and the module's own
// default format agree, and how format texts are checked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "libs/date/date_core.h"
#include "libs/date/local_zone.h"

namespace qv {
namespace {

// Sets TZ for one test and puts the old value back.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
    }
    ~ZoneScope() {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

// Seconds since 1970 of a wall-clock reading.
std::int64_t wall(int y, unsigned m, unsigned d, int hh, int mm) {
    using namespace std::chrono;
    const sys_days date{year{y} / month{m} / day{d}};
    return date.time_since_epoch().count() * 86400 + hh * 3600 + mm * 60;
}

TEST(DateLocalZone, ResolvesSkippedRepeatedAndOrdinaryReadings) {
    struct Case {
        const char* zone;
        std::int64_t local;
        int count;
        std::int64_t earliest;  // checked when count > 0 (values from the tz database)
    };
    const Case cases[] = {
        {"Europe/Berlin", wall(2024, 3, 31, 2, 30), 0, 0},
        {"Europe/Berlin", wall(2024, 3, 31, 3, 0), 1, 1711846800},
        {"Europe/Berlin", wall(2024, 10, 27, 2, 30), 2, 1729989000},
        {"Europe/Berlin", wall(2024, 10, 27, 3, 0), 1, 1729994400},
        {"America/New_York", wall(2024, 3, 10, 2, 0), 0, 0},
        {"America/New_York", wall(2024, 11, 3, 1, 0), 2, 1730610000},
        {"Australia/Lord_Howe", wall(2024, 4, 7, 1, 30), 2, 1712413800},
        {"Australia/Lord_Howe", wall(2024, 4, 7, 2, 0), 1, 1712417400},
        {"Australia/Lord_Howe", wall(2024, 10, 6, 2, 29), 0, 0},
        {"Asia/Kathmandu", wall(1986, 1, 1, 0, 0), 0, 0},
        {"Asia/Kathmandu", wall(1986, 1, 1, 0, 15), 1, 504901800},
        // Samoa skipped all of 2011-12-30, moving from UTC-10 to UTC+14.
        {"Pacific/Apia", wall(2011, 12, 30, 12, 0), 0, 0},
        {"Pacific/Apia", wall(2011, 12, 31, 0, 0), 1, 1325239200},
        {"Pacific/Apia", wall(2011, 12, 29, 23, 0), 1, 1325235600},
        {"UTC", wall(2024, 5, 1, 12, 0), 1, wall(2024, 5, 1, 12, 0)},
    };
    for (const Case& c : cases) {
        // The zone is read anew at every call, so each case sees its own TZ.
        ZoneScope zone(c.zone);
        const auto found = date_zone::instants_of_local(c.local);
        EXPECT_EQ(found.count, c.count) << c.zone << " " << c.local;
        if (c.count > 0) {
            EXPECT_EQ(found.earliest, c.earliest) << c.zone << " " << c.local;
        }
    }
}

TEST(DateDisplay, ValueTextAgreesWithTheDefaultFormat) {
    const int years[] = {-32767, -1000, -1, 0, 1, 99, 1969, 2024, 9999, 10000, 32767};
    const std::int32_t offsets[] = {0, 3600, -18000, 20700, 3208};
    for (int y : years) {
        for (std::int32_t offset : offsets) {
            const std::int64_t instant = wall(y, 6, 15, 7, 8) + 9 - offset;
            const Value v = Value::date(DateObject::from_unix(instant, 5, offset));
            const auto text = date_call(v.as_date(), "to_string", {});
            ASSERT_TRUE(text.ok());
            EXPECT_EQ(value_to_string(v), text.value().text()) << y << " " << offset;
        }
    }
}

TEST(DateFormat, ChecksEveryConversionAndCopiesOtherBytes) {
    const Value d = Value::date(DateObject::from_unix(wall(2024, 7, 4, 9, 5), 0, 0));
    struct Case {
        std::string format;
        std::string expected;  // the text, or the error text
    };
    const Case cases[] = {
        {std::string("a\0b %Y", 6), std::string("a\0b 2024", 8)},
        {"%Ey %EY %Od %OH %Oz", "24 2024 04 09 +00:00"},
        {"100%% %m", "100% 07"},
        {"%", "date.format(): unsupported format specification `%`"},
        {"%Y %q", "date.format(): unsupported format specification `%q`"},
        {"%E", "date.format(): unsupported format specification `%E`"},
        {"%Ed", "date.format(): unsupported format specification `%Ed`"},
        {"%OY", "date.format(): unsupported format specification `%OY`"},
        {"%f", "date.format(): unsupported format specification `%f`"},
        {"%:z", "date.format(): unsupported format specification `%:`"},
    };
    for (const Case& c : cases) {
        const auto r = date_to_display_string(d.as_date(), c.format);
        EXPECT_EQ(r.ok() ? r.value() : r.error(), c.expected) << c.format;
    }
}

}  // namespace
}  // namespace qv
