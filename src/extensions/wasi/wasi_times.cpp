/*
 * Turns WASI time flags into the two timespec entries of utimensat, access time first. The flags
 * are checked before either entry is written, so a refused call leaves out untouched.
 */
#include "extensions/wasi/wasi_times.h"

#include <sys/stat.h>

namespace qv::wasi {
namespace {

// A time of 1500000000 ns becomes 1 s and 500000000 ns. For the UTIME_NOW and UTIME_OMIT markers
// the seconds field is ignored.
timespec one_time(std::uint64_t ns, bool given, bool now) noexcept {
    if (now) return timespec{0, UTIME_NOW};
    if (!given) return timespec{0, UTIME_OMIT};
    return timespec{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
}

}  // namespace

Errno host_times(std::uint64_t atim, std::uint64_t mtim, std::uint32_t fst_flags, timespec out[2]) noexcept {
    const bool set_a = fst_flags & fstflags::atim, now_a = fst_flags & fstflags::atim_now;
    const bool set_m = fst_flags & fstflags::mtim, now_m = fst_flags & fstflags::mtim_now;
    constexpr std::uint32_t known = fstflags::atim | fstflags::atim_now | fstflags::mtim | fstflags::mtim_now;
    if ((fst_flags & ~known) || (set_a && now_a) || (set_m && now_m)) return errno_::inval;
    out[0] = one_time(atim, set_a, now_a);
    out[1] = one_time(mtim, set_m, now_m);
    return errno_::success;
}

}  // namespace qv::wasi
