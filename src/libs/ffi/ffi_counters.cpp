/*
 * Keeps the FFI resource counts within their limits without a lock: each update is a
 * compare-and-swap loop that retries with the value another thread left.
 */
#include "libs/ffi/ffi_counters.h"

namespace qv {

FfiCounters& ffi_counters() noexcept {
    static FfiCounters counters;
    return counters;
}

bool ffi_counter_reserve(std::atomic<std::uint64_t>& counter, std::uint64_t amount, std::uint64_t limit) noexcept {
    std::uint64_t current = counter.load(std::memory_order_relaxed);
    do {
        // Comparing with the room left avoids overflow in a sum: at 31 of 32, an amount of 2
        // exceeds the 1 left and is refused.
        if (current > limit || amount > limit - current) return false;
    } while (!counter.compare_exchange_weak(current, current + amount, std::memory_order_acq_rel,
                                            std::memory_order_relaxed));
    return true;
}

void ffi_counter_release(std::atomic<std::uint64_t>& counter, std::uint64_t amount) noexcept {
    std::uint64_t current = counter.load(std::memory_order_relaxed);
    do {
        if (current == 0) return;
    } while (!counter.compare_exchange_weak(current, current >= amount ? current - amount : 0,
                                            std::memory_order_acq_rel, std::memory_order_relaxed));
}

}  // namespace qv
