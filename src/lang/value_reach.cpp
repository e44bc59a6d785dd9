// The cycle test: whether a value reaches a given container.
//
// Every store into a container that a cheaper proof does not decide runs it,
// so a small walk keeps its pending parts in itself, a larger one allocates
// nothing once its thread's pending stack has grown to the graphs it meets,
// and it tells entered parts by a mark in each part rather than by a set:
// the mark is the number of the walk that entered the part.
// Numbers come from one process-wide counter, in blocks per thread; when the
// counter would wrap, a mark could pass for a later walk's, so from then on
// every walk uses a visited set instead.
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "lang/value.h"
#include "lang/value_graph.h"

namespace qv {

namespace {

// Set of heap parts for one walk at a time: open addressing with linear
// probing, its slots stamped with the walk that filled them, so a new walk
// starts empty without touching the table.
class PointerSet {
public:
    // Empties the set; a table grown past kKeptSlots is given back first.
    void reset() {
        if (slots_.size() > kKeptSlots) slots_ = std::vector<Slot>();
        if (slots_.empty()) slots_.resize(kFirstSlots);
        count_ = 0;
        if (++stamp_ == 0) {
            // After 2^32 walks the stamps start again from a clean table.
            for (Slot& s : slots_) s.stamp = 0;
            stamp_ = 1;
        }
    }

    // False when `p` was already in the set.
    bool insert(const void* p) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        if (!place(slots_, p, stamp_)) return false;
        ++count_;
        return true;
    }

private:
    struct Slot {
        const void* key = nullptr;
        std::uint32_t stamp = 0;
    };
    static constexpr std::size_t kFirstSlots = 64;
    static constexpr std::size_t kKeptSlots = std::size_t{1} << 16;

    static std::size_t home(const void* p, std::size_t mask) {
        // Heap parts are 16-byte aligned: mix the bits above the alignment.
        const auto bits = reinterpret_cast<std::uintptr_t>(p) >> 4;
        return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    }

    // False when `p` is present already (stamped `stamp`).
    static bool place(std::vector<Slot>& table, const void* p, std::uint32_t stamp) {
        const std::size_t mask = table.size() - 1;
        for (std::size_t i = home(p, mask);; i = (i + 1) & mask) {
            Slot& s = table[i];
            if (s.stamp != stamp) {
                s.key = p;
                s.stamp = stamp;
                return true;
            }
            if (s.key == p) return false;
        }
    }

    void grow() {
        std::vector<Slot> bigger(slots_.size() * 2);
        for (const Slot& s : slots_)
            if (s.stamp == stamp_) place(bigger, s.key, stamp_);
        slots_ = std::move(bigger);
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
    std::uint32_t stamp_ = 0;
};

constexpr std::size_t kKeptPending = std::size_t{1} << 16;

// Walk numbers: the next block to hand out, and the thread's unused part of
// the block it took. 0 is no walk's number (parts start marked 0).
constexpr std::uint32_t kNumberBlock = 1024;
std::atomic<std::uint32_t> next_number_block{0};
thread_local std::uint32_t thread_next_number = 0;
thread_local std::uint32_t thread_numbers_left = 0;

// A number no walk of the process has had; 0 once the counter is spent.
std::uint32_t take_walk_number() noexcept {
    if (thread_numbers_left == 0) {
        std::uint32_t start = next_number_block.load(std::memory_order_relaxed);
        do {
            if (start > std::numeric_limits<std::uint32_t>::max() - kNumberBlock) return 0;
        } while (!next_number_block.compare_exchange_weak(start, start + kNumberBlock, std::memory_order_relaxed));
        thread_next_number = start + 1;
        thread_numbers_left = kNumberBlock;
    }
    --thread_numbers_left;
    return thread_next_number++;
}

// The heap part of a value that holds values (value_holds_values).
const WalkedHeapObject* part_of(const Value& v) noexcept { return static_cast<const WalkedHeapObject*>(v.heap()); }

}  // namespace

// The thread's pending stack (for parts past the walk's own) and set. A
// walk never starts another, but should one ever overlap one (two
// ReachWalks alive at once), the second gets scratch of its own and the
// set, so neither disturbs the other's marks.
struct ReachWalk::Scratch {
    std::vector<const Value*> pending;
    PointerSet visited;
    bool busy = false;
};

namespace {
// Made on the thread's first walk that needs it and freed when the thread
// ends; a walk during the thread's teardown after that gets scratch of its
// own.
thread_local ReachWalk::Scratch* thread_scratch = nullptr;
thread_local bool thread_scratch_gone = false;
struct ScratchOwner {
    ~ScratchOwner() {
        delete thread_scratch;
        thread_scratch = nullptr;
        thread_scratch_gone = true;
    }
};
thread_local ScratchOwner thread_scratch_owner;
// Whether a walk alive on the thread marks parts with its number: one that
// starts while it is alive uses the set, so that their marks never take
// turns on the same parts.
thread_local bool thread_walk_numbered = false;
}  // namespace

// The other starts: a target that is no container, a bound method standing
// for its receiver, a root that is the target or holds no values.
void ReachWalk::start_aside(const Value& v, const Value& container) {
    if (!value_is_container(container)) {
        decided_ = false;
        return;
    }
    const Value* root = &v;
    while (root->is_bound_method()) root = &root->as_bound_method().receiver;
    if (root->identity() == target_) {
        decided_ = true;
        return;
    }
    if (!value_holds_values(*root)) {
        decided_ = false;
        return;
    }
    root_ = root->heap();
    inline_pending_[0] = root;
    inline_count_ = 1;
}

void ReachWalk::finish() {
    if (number_) thread_walk_numbered = false;
    if (!scratch_) return;
    if (scratch_->pending.capacity() > kKeptPending) scratch_->pending = std::vector<const Value*>();
    scratch_->busy = false;
    delete own_;
}

ReachWalk::Scratch& ReachWalk::scratch() {
    if (!scratch_) {
        if (!thread_scratch && !thread_scratch_gone) {
            static_cast<void>(&thread_scratch_owner);  // frees it when the thread ends
            thread_scratch = new Scratch();
        }
        if (!thread_scratch || thread_scratch->busy) {
            own_ = new Scratch();
            scratch_ = own_;
        } else {
            scratch_ = thread_scratch;
        }
        scratch_->busy = true;
        scratch_->pending.clear();
    }
    return *scratch_;
}

// Whether the walk enters a part it meets through one of its holders' slots:
// not when it is the root (entered first) or entered already. A part whose
// count is 1 has no holder but that slot, and that holder is entered at most
// once (the root and every shared part are entered once through their marks;
// an unshared holder by the same argument, back to one of those), so it
// needs no mark: tree-shaped parts cost no stores.
[[gnu::always_inline]] inline bool ReachWalk::enter(const WalkedHeapObject* part) {
    if (!part || part == root_) return false;
    if (part->ref_count() == 1) return true;
    if (number_) [[likely]]
        return part->enter_walk(number_);
    return enter_unnumbered(part);
}

// A shared part met before the walk has its number, or once it uses the set.
[[gnu::noinline]] bool ReachWalk::enter_unnumbered(const WalkedHeapObject* part) {
    if (!uses_set_) {
        if (!thread_walk_numbered) {
            number_ = take_walk_number();
            if (number_) {
                thread_walk_numbered = true;
                return part->enter_walk(number_);
            }
        }
        uses_set_ = true;
        scratch().visited.reset();
    }
    return scratch_->visited.insert(part);
}

[[gnu::always_inline]] inline void ReachWalk::keep(const Value* part) {
    if (inline_count_ < kInlinePending) [[likely]]
        inline_pending_[inline_count_++] = part;
    else
        keep_spilled(part);
}

[[gnu::noinline]] void ReachWalk::keep_spilled(const Value* part) {
    if (!spilled_) spilled_ = &scratch().pending;
    spilled_->push_back(part);
}

// A child that is the target decides at once; one that holds no values is
// passed over; one not entered before waits to be gone through. A bound
// method stands for its receiver; it is a part of its own too, met once
// like the others, so that an unshared receiver is still entered once.
[[gnu::always_inline]] inline bool ReachWalk::child(const Value& c) {
    // Numbers, booleans and null, the most fields, fail the cheapest test.
    if (!c.has_heap()) return false;
    const Value* w = &c;
    while (value_holds_values(*w)) {
        if (w->identity() == target_) return true;
        if (!w->is_bound_method()) {
            if (enter(part_of(*w))) keep(w);
            return false;
        }
        if (!enter(part_of(*w))) return false;
        w = &w->as_bound_method().receiver;
    }
    return false;
}

[[gnu::always_inline]] inline bool ReachWalk::expand_instance(const InstanceObject& inst) {
    for (const Value& field : inst.slots)
        if (child(field)) return true;
    // The methods its class shares, hidden by a field or not: the
    // instance holds them all. Only closures among them hold values;
    // the instances of a class share one record, gone through once.
    if (inst.methods && inst.methods->holds_closures && enter(inst.methods.get()))
        for (const auto& method : inst.methods->methods.entries())
            if (method.value.value.is(ValueKind::Closure) && child(method.value.value)) return true;
    return false;
}

// Goes through the children of an entered part: true when one is the target.
[[gnu::always_inline]] inline bool ReachWalk::expand(const Value& w) {
    // Instances first: most walks go down their fields.
    if (w.is_instance()) [[likely]]
        return expand_instance(w.as_instance());
    switch (w.kind()) {
        case ValueKind::Array:
            for (const Value& item : w.as_array().items)
                if (child(item)) return true;
            return false;
        case ValueKind::Object:
            for (const auto& entry : w.as_object().map.entries())
                if (child(entry.value)) return true;
            return false;
        case ValueKind::Class:
            for (const auto& member : w.as_class().members.entries())
                if (child(member.value.value)) return true;
            return false;
        case ValueKind::Closure:
            // Cells are parts of their own, shared between closures and
            // frames; each is entered once.
            for (const auto& cell : w.as_closure().cells)
                if (cell && enter(cell.get()) && child(cell->value)) return true;
            return false;
        case ValueKind::Iterator:
            if (const auto* list = std::get_if<IterPairList>(&w.as_iterator().state))
                for (const auto& [key, value] : list->pairs)
                    if (child(key) || child(value)) return true;
            return false;
        default: return false;
    }
}

std::optional<bool> ReachWalk::run(std::size_t parts) {
    if (decided_) return decided_;
    // The walk's own parts go first: the spilled ones wait below them.
    for (; parts > 0; --parts) {
        const Value* w;
        if (inline_count_ > 0) [[likely]] {
            w = inline_pending_[--inline_count_];
        } else if (spilled_ && !spilled_->empty()) {
            w = spilled_->back();
            spilled_->pop_back();
        } else {
            return decided_ = false;
        }
        if (expand(*w)) return decided_ = true;
    }
    if (inline_count_ == 0 && (!spilled_ || spilled_->empty())) return decided_ = false;
    return std::nullopt;
}

bool value_reaches_container(const Value& v, const Value& container) {
    return *ReachWalk(v, container).run(std::numeric_limits<std::size_t>::max());
}

std::optional<bool> value_reaches_container_within(const Value& v, const Value& container, std::size_t limit) {
    return ReachWalk(v, container).run(limit);
}

void value_reach_skip_walk_numbers(std::uint32_t left) {
    // Only ever forward: a number handed out before may mark a live part.
    const std::uint32_t last = std::numeric_limits<std::uint32_t>::max() - left;
    std::uint32_t now = next_number_block.load(std::memory_order_relaxed);
    while (now < last && !next_number_block.compare_exchange_weak(now, last, std::memory_order_relaxed)) {
    }
    thread_numbers_left = 0;
}

}  // namespace qv
