// Heap records that can hold values, and the per-thread list of them that
// the cycle collector (cycle_collector.h) goes through. Included by value.h;
// include that instead.
//
// Every record that can hold a value (arrays, objects, instances, classes
// and their shared methods, closures and their cells, iterator states,
// bound methods, the payloads of module kinds that keep values) is a
// TrackedHeapObject: its constructor puts it in its thread's list and its
// destructor takes it out, each in a few instructions. A record of another
// thread is never in this thread's list: values stay on the thread that
// made them (a value handed to another thread would corrupt both lists;
// builds with assertions stop the process when a record is released on
// another thread).
//
// Each record knows its slot in the list (cycle_collector.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "lang/heap.h"

namespace qv {

class TrackedHeapObject;
class Value;

inline constexpr std::uint32_t kNoTrackedSlot = UINT32_MAX;

// What a record's held_parts reports its references to: the collector's
// view of the thread's tracked records during one collection, which each
// reference reported either takes from the count of the record it names or
// marks as in use (cycle_collector.cpp).
class HeldParts {
public:
    // A reference to `p` (null, or untracked: none).
    inline void part(const TrackedHeapObject* p);
    // The record of a value, when its kind holds one that can be tracked
    // (defined in value_handles.h, where the kinds' records are known).
    inline void value(const Value& v);

private:
    friend struct CycleCollectorAccess;
    HeldParts() = default;
    // Per slot: the record's count less the references found so far, and
    // two marks.
    static constexpr std::uint32_t kSkipped = 1u << 31;    // no record, or one being made or destroyed
    static constexpr std::uint32_t kInUse = 1u << 30;      // held from outside, or reached from such a record
    static constexpr std::uint32_t kCountMask = kInUse - 1;
    std::uint32_t* words_ = nullptr;
    std::uint32_t size_ = 0;
    bool subtracting_ = true;
    // A record reported a reference its target's count cannot hold: no
    // count can be trusted, and nothing is freed.
    bool broken_ = false;
    std::vector<std::uint32_t>* reached_ = nullptr;
};

class TrackedHeapObject : public WalkedHeapObject {
public:
    bool is_tracked() const noexcept { return slot_ != kNoTrackedSlot; }
    std::uint32_t tracked_slot() const noexcept { return slot_; }

    // Names every reference this record holds to a tracked record, through
    // `out`. It must name none it does not hold: the collector subtracts
    // each from the count of the record named, and a count taken below its
    // outside references would free a record still in use. Naming fewer
    // only keeps their cycles. Runs only on a record whose count is not 0,
    // and changes nothing.
    virtual void held_parts(HeldParts& out) const = 0;
    // Drops at least every reference held_parts names: the collector does
    // this to each record of a garbage cycle, holding them all, before it
    // lets them go. The record is left for its destructor only.
    virtual void drop_held() noexcept = 0;

protected:
    TrackedHeapObject() noexcept { track(); }
    // A payload whose fields never hold values need not be tracked.
    explicit TrackedHeapObject(bool tracked) noexcept {
        if (tracked) track();
    }
    ~TrackedHeapObject() override {
        if (slot_ != kNoTrackedSlot) free_slot(slot_, this);
    }

private:
    friend struct CycleCollectorAccess;
    // Out of line, as free_slot: the dispatch loop makes and frees records
    // at many sites, and both are cheap beside the allocation.
    [[gnu::noinline]] void track() noexcept;
    // Takes the record's address only to check it, so that a destructor
    // that calls it need not first make the record a bare TrackedHeapObject.
    [[gnu::noinline]] static void free_slot(std::uint32_t s, const void* record) noexcept;
    // The first record of the thread, a full list, a closed one.
    [[gnu::noinline]] void track_slow() noexcept;
    [[gnu::noinline]] static void collection_due() noexcept;
    [[gnu::noinline, noreturn]] static void released_elsewhere() noexcept;

    std::uint32_t slot_ = kNoTrackedSlot;
};

inline void HeldParts::part(const TrackedHeapObject* p) {
    if (!p) return;
    const std::uint32_t s = p->tracked_slot();
    if (s >= size_) return;  // untracked
    std::uint32_t& w = words_[s];
    if (subtracting_) {
        if (w & (kSkipped | kInUse)) return;
        if ((w & kCountMask) == 0) [[unlikely]] {
            broken_ = true;
            return;
        }
        --w;
    } else if (!(w & (kSkipped | kInUse))) {
        w |= kInUse;
        reached_->push_back(s);
    }
}

}  // namespace qv
