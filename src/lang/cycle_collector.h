// The backup cycle collector: frees the records that reference counting
// alone never frees, those kept alive only by a cycle of references among
// themselves (an array pushed into itself, a closure stored in a variable it
// captures) and whatever only such cycles hold.
//
// It goes through the calling thread's tracked records (tracked_heap.h) by
// trial deletion: from each record's count it subtracts the references the
// other tracked records hold to it; a record left with a count above 0 is
// held from outside them (a register, a global, a chunk's constant, a native
// caller, an untracked record), and so is everything it reaches. The rest is
// garbage. It needs no roots, so it can run wherever no raw pointer into a
// record kept alive only by a cycle is in use.
//
// A garbage record is freed exactly as a last release frees it: the
// collector holds every garbage record, has each drop what it holds (which
// releases the values outside the garbage, handles and their resources
// among them, as a normal release would), then lets them go, so that no
// destructor ever meets a record already freed. Deep values are let go
// through the teardown (ValueTeardown) as always.
//
// A collection runs when it is called (when a Vm ends: its thread's records
// are then mostly garbage), when the thread ends, and by itself when the
// thread's tracked records
// have grown by the larger of the growth setting and their number after the
// last collection: each collection costs time in proportion to the records
// it goes through, at least as many of which were made since the last, so
// the cost stays linear in allocations. After a collection that freed less
// than a quarter of the records made since the one before, that growth is
// doubled (up to eight times, back to once after one that frees more): a
// program that builds large values without cycles is looked through ever
// more rarely, one that leaks cycles as often as its size allows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

struct CycleCollection {
    std::size_t examined = 0;  // tracked records gone through
    std::size_t freed = 0;     // garbage records freed
};

// Collects the calling thread's garbage now; does nothing during a
// collection or a teardown.
CycleCollection collect_cycles();

// The calling thread's collector figures.
struct CycleCollectorCounts {
    std::uint64_t collections = 0;
    std::uint64_t freed = 0;
    std::size_t tracked = 0;  // tracked records now
};
CycleCollectorCounts cycle_collector_counts();

// The fewest tracked records made, net of those freed, between collections
// that start by themselves (at least 1); the default for every thread.
// Tests and fuzzing lower it to collect often. The calling thread's next
// collection is moved to match at once; other threads' after their next.
inline constexpr std::uint32_t kDefaultCycleGrowth = 100'000;
void set_cycle_collection_growth(std::uint32_t records);

}  // namespace qv
