// Process-wide counts of open native libraries and live native buffers,
// shared by every thread's Vm; a reservation never lets a count pass its limit.
#pragma once

#include <atomic>
#include <cstdint>

namespace qv {

inline constexpr std::uint64_t kFfiMaxOpenLibraries = 32;
inline constexpr std::uint64_t kFfiMaxBuffers = 256;
inline constexpr std::uint64_t kFfiMaxBufferBytes = 67'108'864;

struct FfiCounters {
    std::atomic<std::uint64_t> open_libraries{0};
    std::atomic<std::uint64_t> buffers{0};
    std::atomic<std::uint64_t> buffer_bytes{0};
};

FfiCounters& ffi_counters() noexcept;

// Adds `amount` unless the count would then exceed `limit`.
bool ffi_counter_reserve(std::atomic<std::uint64_t>& counter, std::uint64_t amount, std::uint64_t limit) noexcept;
// Takes back a reservation (never below zero).
void ffi_counter_release(std::atomic<std::uint64_t>& counter, std::uint64_t amount) noexcept;

}  // namespace qv
