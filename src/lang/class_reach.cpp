// The class proof of the cycle test: the facts each class's record keeps of
// what its instances' fields have held, and the records an instance can
// lead to, worked out again only after some record's facts grew.
//
// Facts only grow, each at most once per record and kind, so a program's
// records settle after its first stores and every later store through them
// reads a cached answer. A fact is recorded before the store's own test.
#include <atomic>
#include <cstdint>

#include "lang/value.h"
#include "lang/value_graph.h"

namespace qv {

namespace {

// Changes to the facts of any record: an answer worked out before a change
// may miss a record. Whether marked arrays still count, per thread, as the
// records and arrays are.
std::atomic<std::uint64_t> facts_version{1};
thread_local bool leaf_arrays_out = false;

void facts_changed() noexcept { facts_version.fetch_add(1, std::memory_order_relaxed); }

void reach_out(const ClassMethods& own) noexcept {
    own.reaches_out.store(true, std::memory_order_relaxed);
    facts_changed();
}

// The most elements of an array that a field store marks: each such store
// looks at them all (an array may have changed while no field held it).
constexpr std::size_t kMarkedArrayLimit = 16;

// Whether `a` holds only numbers, texts, truth values and the like, and no
// null or Empty (a place to be filled, with anything).
bool holds_only_scalars(const ArrayObject& a) noexcept {
    if (a.items.empty() || a.items.size() > kMarkedArrayLimit) return false;
    for (const Value& item : a.items)
        if (value_holds_values(item) || item.is_null() || item.is(ValueKind::Empty)) return false;
    return true;
}

// The records an instance of one record leads to (its own first), as
// stamps, which no later record reuses.
constexpr std::size_t kLedRecords = 16;
struct LedRecords {
    std::uint64_t stamp = 0;
    std::uint64_t version = 0;
    // False when they are too many or one reaches out.
    bool known = false;
    bool leaf_arrays = false;
    std::uint8_t count = 0;
    std::uint64_t records[kLedRecords];
};
constexpr std::size_t kCachedRecords = 64;

const LedRecords& led_records(const ClassMethods& own) noexcept {
    thread_local LedRecords cache[kCachedRecords];
    const std::uint64_t version = facts_version.load(std::memory_order_relaxed);
    LedRecords& led = cache[own.stamp & (kCachedRecords - 1)];
    if (led.stamp == own.stamp && led.version == version) [[likely]]
        return led;
    led.stamp = own.stamp;
    led.version = version;
    led.known = true;
    led.leaf_arrays = false;
    led.count = 0;
    const ClassMethods* pending[kLedRecords];
    std::size_t waiting = 0;
    auto add = [&](const ClassMethods& r) {
        for (std::uint8_t i = 0; i < led.count; ++i)
            if (led.records[i] == r.stamp) return true;
        if (led.count == kLedRecords) return false;
        led.records[led.count++] = r.stamp;
        pending[waiting++] = &r;
        return true;
    };
    add(own);
    while (waiting > 0 && led.known) {
        const ClassMethods& r = *pending[--waiting];
        if (r.reaches_out.load(std::memory_order_relaxed)) led.known = false;
        led.leaf_arrays = led.leaf_arrays || r.holds_leaf_arrays;
        for (std::uint8_t i = 0; i < r.held_record_count && led.known; ++i) led.known = add(*r.held_records[i]);
    }
    if (led.leaf_arrays && leaf_arrays_out) led.known = false;
    return led;
}

}  // namespace

void note_field_fact(const ClassMethods& own, const Value& v) noexcept {
    if (v.is_instance()) {
        ClassMethods* held = v.as_instance().methods.get();
        if (held == &own) return;
        if (!held || own.held_record_count == ClassMethods::kHeldRecords) return reach_out(own);
        if (own.holds_record(held)) return;
        own.held_records[own.held_record_count++] = Ref<ClassMethods>(held);
        return facts_changed();
    }
    if (v.is_array() && !leaf_arrays_out) {
        ArrayObject& a = v.as_array();
        if (holds_only_scalars(a)) {
            a.leaf_pinned = true;
            if (!own.holds_leaf_arrays) {
                own.holds_leaf_arrays = true;
                facts_changed();
            }
            return;
        }
    }
    reach_out(own);
}

void withdraw_leaf_arrays() noexcept {
    if (leaf_arrays_out) return;
    leaf_arrays_out = true;
    facts_changed();
}

void value_reach_count_on_marked_arrays() noexcept {
    leaf_arrays_out = false;
    facts_changed();
}

bool class_facts_keep_apart(const ClassMethods& own, const Value& container) noexcept {
    const LedRecords& led = led_records(own);
    if (!led.known) return false;
    switch (container.kind()) {
        case ValueKind::Instance: {
            const ClassMethods* r = container.as_instance().methods.get();
            if (!r) return true;
            for (std::uint8_t i = 0; i < led.count; ++i)
                if (led.records[i] == r->stamp) return false;
            return true;
        }
        case ValueKind::Array: return !led.leaf_arrays;
        default: return true;
    }
}

}  // namespace qv
