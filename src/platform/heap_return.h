// Memory a thread's work freed, given back to the system after work that
// took much of it: the allocator otherwise keeps it for that thread's
// arena, so that each thread of a pool comes to hold its largest job's
// memory for good.
#pragma once

#include <cstdint>

namespace qv {

class HeapReturnAfter {
public:
    // Work that made the system hand this thread at least this many bytes
    // of new pages is followed by a trim of the allocator's free memory.
    // The pages are counted from the end of the thread's previous work of
    // this kind (from its first on that thread), so each work costs one
    // reading of the count, not two: what the thread did in between is
    // counted with the work that follows it.
    static constexpr std::uint64_t kTrimAfterBytes = 8u << 20;

    HeapReturnAfter() noexcept;
    ~HeapReturnAfter();
    HeapReturnAfter(const HeapReturnAfter&) = delete;
    HeapReturnAfter& operator=(const HeapReturnAfter&) = delete;
};

}  // namespace qv
