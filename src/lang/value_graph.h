// Operations that walk value graphs: structural equality, deep copy, the
// cycle test and the size estimate.
//
// Display text, JSON text, equality and deep copy recurse into nested values.
// A value nested deeper than kMaxValueDepth levels (or one that contains
// itself) would exhaust the native stack, so those walks stop there and
// throw ValueDepthError ("value nesting exceeds 4096 levels"). The VM catches
// it and reports it as a runtime error of the running instruction. The cycle
// test and the size estimate never recurse natively and need no bound.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "lang/value.h"

namespace qv {

inline constexpr std::size_t kMaxValueDepth = 4096;

class ValueDepthError : public std::runtime_error {
public:
    ValueDepthError();
    explicit ValueDepthError(const std::string& what) : std::runtime_error(what) {}
};

// Throws ValueDepthError when the calling thread's native stack is nearly
// used up: a thread not made to run scripts may have too small a stack for
// kMaxValueDepth levels. The walks call it once per container entered.
void check_walk_stack();

// The largest text or byte string, and the most values in one array or one
// deep copy, that a walk over a value builds. A graph that shares its parts
// (`a = [a, a]`, repeated) has few values but a display text, JSON text,
// copy or flattening exponentially larger: past these it stops with
// ValueSizeError instead of exhausting memory. The VM reports it as a
// runtime error of the running instruction.
inline constexpr std::size_t kMaxBuiltBytes = std::size_t{1} << 28;
inline constexpr std::size_t kMaxBuiltValues = std::size_t{1} << 24;

class ValueSizeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    static ValueSizeError text();    // a text or byte string too long
    static ValueSizeError values();  // too many values
};
inline void check_built_bytes(std::size_t n) {
    if (n > kMaxBuiltBytes) [[unlikely]]
        throw ValueSizeError::text();
}
inline void check_built_values(std::size_t n) {
    if (n > kMaxBuiltValues) [[unlikely]]
        throw ValueSizeError::values();
}

// Strict equality (`===`). `value_not_equal` is its negation.
bool value_structural_equal(const Value& a, const Value& b);
inline bool value_not_equal(const Value& a, const Value& b) { return !value_structural_equal(a, b); }

// Independent copy of nested arrays, objects, instances and iterator states;
// every other kind is shared as by value_clone.
Value value_deep_copy(const Value& v);

// True when storing `v` into `container` would make the container reach
// itself. Containers: Array, Object, Instance, Class, Iterator. Defined in
// value_reach.cpp.
bool value_reaches_container(const Value& v, const Value& container);
// The same, giving up (nullopt) once the walk has entered `limit` parts: a
// caller with a cheaper proof for large graphs tries the walk first.
std::optional<bool> value_reaches_container_within(const Value& v, const Value& container, std::size_t limit);

// The cycle test in steps: a caller with cheaper proofs tries a few parts of
// the walk, then a proof, then more of the walk, without redoing the parts
// entered. Nothing may change the graph between steps, and no other walk
// may start while one is alive (another gets scratch of its own).
//
// A small walk stays on the native stack: its first pending parts wait in
// the walk itself, and it takes a walk number only at its first shared
// part, so walking a short chain of unshared parts touches nothing else.
class ReachWalk {
public:
    ReachWalk(const Value& v, const Value& container);
    ~ReachWalk();
    ReachWalk(const ReachWalk&) = delete;
    ReachWalk& operator=(const ReachWalk&) = delete;

    // The answer once decided; nullopt when `parts` more parts were entered
    // and the walk has more to go.
    std::optional<bool> run(std::size_t parts);

    struct Scratch;
    // Parts that wait in the walk itself; more go to the thread's stack.
    static constexpr std::size_t kInlinePending = 32;

private:
    void start_aside(const Value& v, const Value& container);
    void finish();
    bool enter(const WalkedHeapObject* part);
    bool enter_unnumbered(const WalkedHeapObject* part);
    void keep(const Value* part);
    void keep_spilled(const Value* part);
    Scratch& scratch();
    bool child(const Value& c);
    bool expand(const Value& part);
    bool expand_instance(const InstanceObject& inst);

    std::optional<bool> decided_;
    const void* target_ = nullptr;
    const HeapObject* root_ = nullptr;
    // The walk's mark; 0 until it enters its first shared part, and for
    // good when it uses the visited set instead.
    std::uint32_t number_ = 0;
    bool uses_set_ = false;
    std::uint32_t inline_count_ = 0;
    // The scratch's pending stack once the inline parts overflowed.
    std::vector<const Value*>* spilled_ = nullptr;
    Scratch* scratch_ = nullptr;
    Scratch* own_ = nullptr;
    const Value* inline_pending_[kInlinePending];
};

// For tests: leaves at most `left` walk numbers to hand out before the
// walks fall back to the visited set for good.
void value_reach_skip_walk_numbers(std::uint32_t left);

// Whether storing `v` into `container`, read from a VM register, cannot close
// a cycle without a walk: the register is its only holder, so no container,
// cell or closure holds it (unless `v` is the container itself, read twice
// from that register).
inline bool value_store_unshared(const Value& v, const Value& container) noexcept {
    const HeapObject* h = container.heap();
    return h && h->ref_count() == 1 && v.identity() != container.identity();
}

// The class proof of the cycle test (class_reach.cpp). Each class's record
// keeps what its instances' fields have held besides scalars: instances of
// itself, instances of a few other records, arrays of scalars (marked), or
// anything else (reaches_out). An instance then reaches only instances of
// the records its record leads to and marked arrays, which the record's
// facts answer in constant time for a store into another container.

// Records in `own` what a field of its instance is about to hold (`v`, a
// value that holds values), when that is new to the record.
void note_field_fact(const ClassMethods& own, const Value& v) noexcept;
// Stops every record of the thread from counting on marked arrays, for
// good: a value that holds values went into one.
void withdraw_leaf_arrays() noexcept;
// For tests: lets the thread's records count on marked arrays again, once
// no value of an earlier test is alive.
void value_reach_count_on_marked_arrays() noexcept;
// Whether an instance of `own` cannot reach `container` by the facts of the
// records it leads to.
bool class_facts_keep_apart(const ClassMethods& own, const Value& container) noexcept;

// Keeps the record's facts true of every instance: called with each value
// that holds values before it is stored into `target`.
inline void note_store_into_instance(const Value& target, const Value& v) noexcept {
    if (!target.is_instance()) return;
    const ClassMethods* own = target.as_instance().methods.get();
    if (!own || own->reaches_out.load(std::memory_order_relaxed)) return;
    if (v.is_instance()) {
        const ClassMethods* held = v.as_instance().methods.get();
        if (held == own || (held && own->holds_record(held))) return;
    }
    // An array is looked at on each store: one unmarked since, or changed
    // while no field held it, may hold values now.
    note_field_fact(*own, v);
}

// Keeps marked arrays' promise: called before each store of a value that
// holds values into the array `target`, save one into an array that only
// the storing register holds (which no field holds then).
inline void note_store_into_array(const ArrayObject& target) noexcept {
    if (target.leaf_pinned) [[unlikely]]
        withdraw_leaf_arrays();
}

// Whether `v` cannot reach `container` by what its class's record knows.
inline bool value_class_keeps_apart(const Value& v, const Value& container) noexcept {
    if (!v.is_instance()) return false;
    const ClassMethods* own = v.as_instance().methods.get();
    if (!own || own->reaches_out.load(std::memory_order_relaxed)) return false;
    // A record whose fields held only its own instances.
    if (own->held_record_count == 0 && !own->holds_leaf_arrays)
        return !(container.is_instance() && container.as_instance().methods.get() == own);
    return class_facts_keep_apart(*own, container);
}

// Whether `v` is a container a store can write into and a walk can meet.
inline bool value_is_container(const Value& v) noexcept {
    switch (v.kind()) {
        case ValueKind::Array:
        case ValueKind::Object:
        case ValueKind::Instance:
        case ValueKind::Class:
        case ValueKind::Iterator: return v.has_heap();
        default: return false;
    }
}

// The common start, inline: a container target and a root that holds
// values, is no bound method and is not the target.
inline ReachWalk::ReachWalk(const Value& v, const Value& container) : target_(container.identity()) {
    if (!value_is_container(container) || v.is_bound_method() || v.identity() == target_ || !value_holds_values(v))
        [[unlikely]] {
        start_aside(v, container);
        return;
    }
    // The root may be the slot of a part that the walk meets again: it is
    // entered first and never again.
    root_ = v.heap();
    inline_pending_[0] = &v;
    inline_count_ = 1;
}

inline ReachWalk::~ReachWalk() {
    if (number_ || scratch_) [[unlikely]]
        finish();
}

// Shared parts already counted by one size estimate.
struct VisitedSets {
    std::unordered_set<const void*> arrays;
    std::unordered_set<const void*> objects;
    std::unordered_set<const void*> instances;
    std::unordered_set<const void*> classes;
    std::unordered_set<const void*> cells;
    std::unordered_set<const void*> iterators;
    std::unordered_set<const void*> bound_methods;
    std::unordered_set<const void*> chunks;
};
inline VisitedSets visited_sets_new() { return VisitedSets{}; }

// Memory estimate of a constant for the compiled-file cache; saturating.
std::uint64_t value_estimated_bytes(const Value& v, VisitedSets& visited);

// The estimated bytes of a chunk held by a Function or Closure. Defined next
// to Chunk (lang/chunk.cpp) as a forwarder to `chunk_memory_size`, so that
// this header need not know the Chunk type.
std::uint64_t chunk_estimated_bytes(const HeapObject& chunk);

// Saturating arithmetic of estimates.
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace qv
