#include "libs/date/local_zone.h"

#include <array>
#include <ctime>

namespace qv::date_zone {
namespace {

bool local_tm(std::int64_t t, std::tm& out) {
    const std::time_t tt = static_cast<std::time_t>(t);
    // localtime_r reads the zone settings only once per process; tzset
    // re-reads them when TZ has changed.
    ::tzset();
    return ::localtime_r(&tt, &out) != nullptr;
}

}  // namespace

std::optional<std::int32_t> offset_at(std::int64_t t) {
    std::tm tm{};
    if (!local_tm(t, tm)) return std::nullopt;
    return static_cast<std::int32_t>(tm.tm_gmtoff);
}

std::optional<std::string> abbreviation_at(std::int64_t t, std::int32_t offset) {
    std::tm tm{};
    if (!local_tm(t, tm) || tm.tm_gmtoff != offset || tm.tm_zone == nullptr) return std::nullopt;
    return std::string(tm.tm_zone);
}

LocalInstants instants_of_local(std::int64_t local) {
    // Every solution t has t + offset_at(t) == local with |offset| < 1 day,
    // so the offsets in force a day either side of `local` (and the one a
    // first guess lands on) are the only candidates. Zone transitions are
    // far more than a day apart.
    std::array<std::int64_t, 4> probes{local - 86400, local, local + 86400, 0};
    std::size_t probe_count = 3;
    if (auto guess = offset_at(local)) probes[probe_count++] = local - *guess;

    std::array<std::int64_t, 8> found{};
    std::size_t found_count = 0;
    for (std::size_t i = 0; i < probe_count; ++i) {
        const auto offset = offset_at(probes[i]);
        if (!offset) continue;
        const std::int64_t t = local - *offset;
        const auto at_t = offset_at(t);
        if (!at_t || *at_t != *offset) continue;
        bool seen = false;
        for (std::size_t j = 0; j < found_count; ++j) seen = seen || found[j] == t;
        if (!seen) found[found_count++] = t;
    }
    LocalInstants result;
    result.count = static_cast<int>(found_count);
    for (std::size_t j = 0; j < found_count; ++j)
        if (j == 0 || found[j] < result.earliest) result.earliest = found[j];
    return result;
}

}  // namespace qv::date_zone
