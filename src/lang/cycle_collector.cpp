// The thread's list of tracked records and the trial deletion over it.
#include "lang/cycle_collector.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "lang/value.h"

namespace qv {

struct CycleCollectorAccess {
    static void set_slot(TrackedHeapObject& o, std::uint32_t s) noexcept { o.slot_ = s; }
    static constexpr std::uint32_t kSkipped = HeldParts::kSkipped;
    static constexpr std::uint32_t kInUse = HeldParts::kInUse;
    static constexpr std::uint32_t kCountMask = HeldParts::kCountMask;
    static HeldParts parts(std::vector<std::uint32_t>& words, std::vector<std::uint32_t>& reached) noexcept {
        HeldParts p;
        p.words_ = words.data();
        p.size_ = static_cast<std::uint32_t>(words.size());
        p.reached_ = &reached;
        return p;
    }
    static void start_marking(HeldParts& p) noexcept { p.subtracting_ = false; }
    static bool broken(const HeldParts& p) noexcept { return p.broken_; }
};

namespace {

// The calling thread's tracked records: an array of slots, one per record,
// that holds the record's address; a freed slot holds instead the number
// of the next free slot (shifted left, with the low bit set: addresses are
// even) and is the first reused. Trivially made and destroyed, so that
// records freed during the thread's exit never meet a destroyed list.
struct TrackedList {
    std::uintptr_t* slots = nullptr;
    std::uint32_t used = 0;      // slots handed out, free ones included
    std::uint32_t capacity = 0;  // 0 once the thread's list is closed
    std::uint32_t free_head = kNoTrackedSlot;
    std::uint32_t live = 0;      // tracked records
    // A collection starts by itself when `live` reaches this.
    std::uint32_t collect_at = 0;
    bool collecting = false;
    bool closed = false;
};
constinit thread_local TrackedList tracked_list{};

constexpr std::uint32_t kFirstCapacity = 1024;
// Slots kept past a collection that leaves fewer than a quarter of them used.
constexpr std::uint32_t kKeptCapacity = 4096;
// The records made before a collection refused (during another, or during
// a teardown) is tried again.
constexpr std::uint32_t kRetryGap = 1024;

std::atomic<std::uint32_t> growth_setting{kDefaultCycleGrowth};

// Collections in a row that freed less than a quarter of the records made
// before them double the growth before the next, at most this many times.
constexpr std::uint8_t kMaxBackoff = 3;

struct ThreadFigures {
    std::uint64_t collections = 0;
    std::uint64_t freed = 0;
    std::uint32_t live_after_last = 0;  // tracked records after the last collection
    std::uint8_t backoff = 0;
};
constinit thread_local ThreadFigures figures{};

bool is_free(std::uintptr_t slot) noexcept { return (slot & 1) != 0; }
TrackedHeapObject* record_at(const TrackedList& list, std::uint32_t s) noexcept {
    return reinterpret_cast<TrackedHeapObject*>(list.slots[s]);
}

std::uint32_t saturated(std::uint64_t n) noexcept {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
}

// The next collection that starts by itself (cycle_collector.h).
void schedule_next(TrackedList& list) noexcept {
    const std::uint64_t growth = std::uint64_t{std::max(growth_setting.load(std::memory_order_relaxed), list.live)}
                                 << figures.backoff;
    list.collect_at = saturated(std::uint64_t{list.live} + std::max<std::uint64_t>(growth, 1));
}
void schedule_after_collection(TrackedList& list, std::uint32_t live_before, std::size_t freed) noexcept {
    const std::uint64_t made = live_before > figures.live_after_last ? live_before - figures.live_after_last : 0;
    if (freed * 4 >= made) figures.backoff = 0;
    else if (figures.backoff < kMaxBackoff) ++figures.backoff;
    figures.live_after_last = list.live;
    schedule_next(list);
}

// Moves the list to a block of `capacity` slots (at least its used ones).
bool move_slots(TrackedList& list, std::uint32_t capacity) noexcept {
    auto* fresh = static_cast<std::uintptr_t*>(::operator new(std::size_t{capacity} * sizeof(std::uintptr_t),
                                                                std::nothrow));
    if (!fresh) return false;
    std::copy(list.slots, list.slots + list.used, fresh);
    ::operator delete(list.slots);
    list.slots = fresh;
    list.capacity = capacity;
    return true;
}

// At the thread's exit: a last collection frees the cycles that the
// thread's other exit destructors left (a cache of Vms), then the records
// still alive are no longer tracked (so that freeing them later touches no
// list) and the slots are given back, so that the leak check sees any
// cycle left behind.
struct ListCloser {
    ~ListCloser() {
        collect_cycles();
        TrackedList& list = tracked_list;
        for (std::uint32_t s = 0; s < list.used; ++s)
            if (!is_free(list.slots[s])) CycleCollectorAccess::set_slot(*record_at(list, s), kNoTrackedSlot);
        ::operator delete(list.slots);
        list = TrackedList{};
        list.closed = true;
    }
};
thread_local ListCloser list_closer;

// Squeezes the free slots out, renumbering the records.
void compact(TrackedList& list) noexcept {
    std::uint32_t out = 0;
    for (std::uint32_t s = 0; s < list.used; ++s) {
        const std::uintptr_t entry = list.slots[s];
        if (is_free(entry)) continue;
        list.slots[out] = entry;
        CycleCollectorAccess::set_slot(*record_at(list, out), out);
        ++out;
    }
    list.used = out;
    list.free_head = kNoTrackedSlot;
    if (list.capacity > kKeptCapacity && out < list.capacity / 4)
        move_slots(list, std::max(kKeptCapacity, out * 2));  // kept as it is when no block is to be had
}

// The garbage records of the list, each held once in `garbage`; none when
// a record named a reference it cannot hold (then no count can be trusted).
void find_garbage(const TrackedList& list, std::vector<Ref<TrackedHeapObject>>& garbage) {
    using A = CycleCollectorAccess;
    const std::uint32_t n = list.used;
    std::vector<std::uint32_t> words(n);
    std::vector<std::uint32_t> reached;
    HeldParts parts = A::parts(words, reached);
    for (std::uint32_t s = 0; s < n; ++s) {
        if (is_free(list.slots[s])) {
            words[s] = A::kSkipped;
            continue;
        }
        const std::uint32_t count = record_at(list, s)->ref_count();
        if (count == 0) {
            words[s] = A::kSkipped;
        } else if (count > A::kCountMask) {
            // More references than the marks leave room for: surely some
            // from outside.
            words[s] = A::kInUse;
            reached.push_back(s);
        } else {
            words[s] = count;
        }
    }

    // Each reference a record holds to another is one of the other's counts.
    for (std::uint32_t s = 0; s < n; ++s)
        if (!(words[s] & A::kSkipped)) record_at(list, s)->held_parts(parts);
    if (A::broken(parts)) {
        assert(!"a record named a reference it does not hold");
        return;
    }

    // A record with references left is held from outside, and in use with
    // all it reaches.
    A::start_marking(parts);
    for (std::uint32_t s = 0;; ++s) {
        while (!reached.empty()) {
            const std::uint32_t r = reached.back();
            reached.pop_back();
            record_at(list, r)->held_parts(parts);
        }
        if (s == n) break;
        if ((words[s] & (A::kSkipped | A::kInUse)) != 0 || words[s] == 0) continue;
        words[s] |= A::kInUse;
        reached.push_back(s);
    }

    std::size_t count = 0;
    for (std::uint32_t w : words) count += (w & (A::kSkipped | A::kInUse)) == 0;
    garbage.reserve(count);
    for (std::uint32_t s = 0; s < n; ++s)
        if ((words[s] & (A::kSkipped | A::kInUse)) == 0) garbage.emplace_back(record_at(list, s));
}

}  // namespace

void TrackedHeapObject::track() noexcept {
    TrackedList& list = tracked_list;
    std::uint32_t s = list.free_head;
    if (s != kNoTrackedSlot) {
        list.free_head = static_cast<std::uint32_t>(list.slots[s] >> 1);
    } else if (list.used < list.capacity) [[likely]] {
        s = list.used++;
    } else {
        track_slow();
        return;
    }
    list.slots[s] = reinterpret_cast<std::uintptr_t>(this);
    slot_ = s;
    if (++list.live >= list.collect_at) [[unlikely]]
        collection_due();
}

void TrackedHeapObject::free_slot(std::uint32_t s, [[maybe_unused]] const void* record) noexcept {
    TrackedList& list = tracked_list;
#ifndef NDEBUG
    if (s >= list.used || list.slots[s] != reinterpret_cast<std::uintptr_t>(record)) released_elsewhere();
#endif
    list.slots[s] = (std::uintptr_t{list.free_head} << 1) | 1;
    list.free_head = s;
    --list.live;
}

void TrackedHeapObject::track_slow() noexcept {
    TrackedList& list = tracked_list;
    if (list.closed) return;  // stays untracked
    if (!list.slots) {
        static_cast<void>(&list_closer);  // closes the list when the thread ends
        list.collect_at = growth_setting.load(std::memory_order_relaxed);
    }
    const std::uint32_t grown = saturated(std::max<std::uint64_t>(kFirstCapacity, std::uint64_t{list.capacity} * 2));
    if (grown == list.capacity || !move_slots(list, grown)) return;  // stays untracked
    track();  // there is room now
}

void TrackedHeapObject::collection_due() noexcept {
    TrackedList& list = tracked_list;
    if (list.collecting || ValueTeardown::active()) {
        list.collect_at = saturated(std::uint64_t{list.live} + kRetryGap);
        return;
    }
    collect_cycles();
}

void TrackedHeapObject::released_elsewhere() noexcept {
    std::fputs("qv: a value was released on a thread other than the one that made it\n", stderr);
    std::abort();
}

CycleCollection collect_cycles() {
    TrackedList& list = tracked_list;
    CycleCollection result;
    if (list.collecting || !list.slots || ValueTeardown::active()) return result;
    list.collecting = true;
    const std::uint32_t live_before = list.live;
    if (list.used - list.live > list.used / 4) compact(list);
    result.examined = list.live;
    std::vector<Ref<TrackedHeapObject>> garbage;
    try {
        find_garbage(list, garbage);
    } catch (...) {
        garbage.clear();  // no room to look (memory): nothing is freed this time
    }
    result.freed = garbage.size();
    if (!garbage.empty()) {
        {
            // What the garbage holds outside itself goes first, deep values
            // through the teardown; the garbage then holds only itself.
            ValueTeardown teardown;
            for (const Ref<TrackedHeapObject>& record : garbage) record->drop_held();
        }
        garbage.clear();
    }
    ++figures.collections;
    figures.freed += result.freed;
    list.collecting = false;
    schedule_after_collection(list, live_before, result.freed);
    return result;
}

CycleCollectorCounts cycle_collector_counts() {
    return {figures.collections, figures.freed, tracked_list.live};
}

void set_cycle_collection_growth(std::uint32_t records) {
    growth_setting.store(std::max<std::uint32_t>(records, 1), std::memory_order_relaxed);
    TrackedList& list = tracked_list;
    if (list.slots && !list.collecting) schedule_next(list);
}

}  // namespace qv
