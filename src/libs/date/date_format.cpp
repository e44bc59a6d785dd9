// Writing a Date's local reading with strftime-style conversions. Each
// conversion goes to the calendar library alone, so literal text (NUL bytes
// included) is copied untouched and bad conversions are found first.
#include <date/date.h>

#include <chrono>
#include <cstdio>
#include <locale>
#include <sstream>

#include "libs/date/date_core.h"
#include "libs/date/local_zone.h"

namespace qv {
namespace {

constexpr std::string_view kPlain = "aAbBcCdDeFgGhHIjmMnprRStTuUVwWxXyYzZ%";
constexpr std::string_view kWithE = "cCxXyYz";   // %Ec, %EY, ...
constexpr std::string_view kWithO = "deHImMSuUVwWyz";  // %Od, %OH, ...

// The length of the conversion that starts at `at` (a '%'), or 0 when it is
// unknown or cut off.
std::size_t conversion_length(std::string_view format, std::size_t at) {
    if (at + 1 >= format.size()) return 0;
    const char c = format[at + 1];
    if (c == 'E' || c == 'O') {
        if (at + 2 >= format.size()) return 0;
        const std::string_view allowed = c == 'E' ? kWithE : kWithO;
        return allowed.find(format[at + 2]) != std::string_view::npos ? 3 : 0;
    }
    return kPlain.find(c) != std::string_view::npos ? 2 : 0;
}

std::string offset_text(std::int32_t offset) {
    const std::int32_t minutes = (offset < 0 ? -offset : offset) / 60;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return buf;
}

}  // namespace

Result<std::string> date_to_display_string(const DateObject& date, std::string_view format) {
    // Validate the whole text first so that no partial output is ever used.
    for (std::size_t at = format.find('%'); at != std::string_view::npos;) {
        const std::size_t n = conversion_length(format, at);
        if (n == 0) {
            // Quote the conversion as far as it goes: "%", "%Q", "%E" or "%Eq".
            const bool modified = at + 1 < format.size() && (format[at + 1] == 'E' || format[at + 1] == 'O');
            const std::string spec(format.substr(at, modified ? 3 : 2));
            return fail("date.format(): unsupported format specification `" + spec + "`");
        }
        at = format.find('%', at + n);
    }

    const auto local = date::local_seconds{std::chrono::seconds{date.unix_seconds() + date.offset_seconds}};
    const std::chrono::seconds offset{date.offset_seconds};
    std::string abbrev;
    if (format.find("%Z") != std::string_view::npos)
        abbrev = date_zone::abbreviation_at(date.unix_seconds(), date.offset_seconds)
                     .value_or(offset_text(date.offset_seconds));

    std::ostringstream out;
    out.imbue(std::locale::classic());
    std::size_t copied = 0;
    for (std::size_t at = format.find('%'); at != std::string_view::npos; at = format.find('%', copied)) {
        out.write(format.data() + copied, static_cast<std::streamsize>(at - copied));
        const std::size_t n = conversion_length(format, at);
        const std::string spec(format.substr(at, n));
        // The library pads a negative year inside %F as "00-1"; %Y does it right.
        date::to_stream(out, spec == "%F" ? "%Y-%m-%d" : spec.c_str(), local, &abbrev, &offset);
        if (!out) return fail("date.format(): cannot write `" + spec + "` for this date");
        copied = at + n;
    }
    out.write(format.data() + copied, static_cast<std::streamsize>(format.size() - copied));
    return out.str();
}

}  // namespace qv
