// The access and modification times a guest sets, as utimensat(2) takes them.
#pragma once

#include <ctime>
#include <cstdint>

#include "extensions/wasi/wasi_abi.h"

namespace qv::wasi {

// `inval` when a time is both given and "now", or unknown flags are set;
// a time the flags leave out stays as it is (UTIME_OMIT).
Errno host_times(std::uint64_t atim, std::uint64_t mtim, std::uint32_t fst_flags, timespec out[2]) noexcept;

}  // namespace qv::wasi
