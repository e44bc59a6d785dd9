// How much native stack the calling thread has left. Script calls and the
// walks over nested values recurse on the native stack, and not every thread
// has the large stack of the threads made to run scripts.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace qv {

struct ThreadStack {
    std::uintptr_t low = 0;  // lowest usable address; 0 when unknown
    std::size_t size = 0;
};

inline const ThreadStack& thread_stack() {
    thread_local const ThreadStack stack = [] {
        ThreadStack s;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return s;
        void* addr = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
            s.low = reinterpret_cast<std::uintptr_t>(addr);
            s.size = size;
        }
        pthread_attr_destroy(&attr);
        return s;
    }();
    return stack;
}

// True when fewer than `reserve` bytes (at most half the stack) remain
// below the caller.
inline bool native_stack_nearly_exhausted(std::size_t reserve) {
    const ThreadStack& stack = thread_stack();
    if (stack.low == 0) return false;
    if (reserve > stack.size / 2) reserve = stack.size / 2;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here < stack.low + reserve;
}

// What one level of a walk over nested values (display, JSON, copies) may
// still need below it, leaves included.
inline constexpr std::size_t kValueWalkStackReserve = std::size_t{64} << 10;

}  // namespace qv
