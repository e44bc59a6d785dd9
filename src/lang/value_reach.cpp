// The cycle test: whether a value reaches a given container.
//
// Every refused-or-allowed store into a container runs it, so it allocates
// nothing once its thread's scratch has grown to the graphs it meets: the
// pending stack and the visited set live per thread and keep their room
// between walks (up to a bound, so one huge walk does not pin its memory).
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "lang/value.h"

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

struct WalkScratch {
    std::vector<const Value*> pending;
    PointerSet visited;
    bool busy = false;
};

constexpr std::size_t kKeptPending = std::size_t{1} << 16;

// The thread's scratch for the length of one walk. A walk never starts
// another, but should one ever nest, it gets scratch of its own.
class ScratchLease {
public:
    ScratchLease() {
        thread_local WalkScratch shared;
        if (shared.busy) {
            own_ = std::make_unique<WalkScratch>();
            scratch_ = own_.get();
        } else {
            scratch_ = &shared;
        }
        scratch_->busy = true;
        scratch_->pending.clear();
        scratch_->visited.reset();
    }
    ~ScratchLease() {
        if (scratch_->pending.capacity() > kKeptPending) scratch_->pending = std::vector<const Value*>();
        scratch_->busy = false;
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    WalkScratch& operator*() { return *scratch_; }

private:
    WalkScratch* scratch_ = nullptr;
    std::unique_ptr<WalkScratch> own_;
};

bool is_container_kind(ValueKind kind) {
    switch (kind) {
        case ValueKind::Array:
        case ValueKind::Object:
        case ValueKind::Instance:
        case ValueKind::Class:
        case ValueKind::Iterator: return true;
        default: return false;
    }
}

// Whether the walk enters a part it meets through one of its holders'
// slots: not when it is the root (entered first) or entered already. A part
// whose count is 1 has no holder but that slot, and that holder is entered
// at most once (the root and every shared part are entered once through
// the set; an unshared holder by the same argument, back to one of those),
// so it needs no place in the set: tree-shaped parts cost no hashing.
bool first_entry(PointerSet& visited, const HeapObject* root, const HeapObject* part) {
    return part && part != root && (part->ref_count() == 1 || visited.insert(part));
}

// Cycle test over at most `limit` entered parts; nullopt when it stopped
// there undecided.
std::optional<bool> reaches(const Value& v, const Value& container, std::size_t limit) {
    if (!is_container_kind(container.kind())) return false;
    const void* target = container.identity();
    if (!target) return false;

    const Value* root = &v;
    while (root->is_bound_method()) root = &root->as_bound_method().receiver;
    if (root->identity() == target) return true;
    if (!value_holds_values(*root)) return false;

    ScratchLease lease;
    auto& pending = (*lease).pending;
    auto& visited = (*lease).visited;
    // The root may be the slot of a part that the walk meets again.
    const HeapObject* root_part = root->heap();

    // A child equal to the target decides at once; children that hold no
    // values are never pushed. A bound method stands for its receiver; it
    // is a part of its own too, met once like the others, so that an
    // unshared receiver is still entered once.
    bool found = false;
    auto child = [&](const Value& c) {
        const Value* w = &c;
        while (w->is_bound_method()) {
            if (!first_entry(visited, root_part, w->heap())) return;
            w = &w->as_bound_method().receiver;
        }
        if (w->identity() == target) {
            found = true;
            return;
        }
        if (value_holds_values(*w)) pending.push_back(w);
    };

    std::size_t entered = 0;
    for (const Value* w = root;;) {
        if (++entered > limit) return std::nullopt;
        switch (w->kind()) {
            case ValueKind::Array:
                for (const Value& item : w->as_array().items) {
                    child(item);
                    if (found) return true;
                }
                break;
            case ValueKind::Object:
                for (const auto& entry : w->as_object().map) {
                    child(entry.value);
                    if (found) return true;
                }
                break;
            case ValueKind::Instance: {
                const InstanceObject& inst = w->as_instance();
                for (const auto& field : inst.fields) {
                    child(field.value.value);
                    if (found) return true;
                }
                // The methods its class shares, hidden by a field or not: the
                // instance holds them all. Only closures among them hold values.
                if (inst.methods)
                    for (const auto& method : inst.methods->methods)
                        if (method.value.value.is(ValueKind::Closure)) {
                            child(method.value.value);
                            if (found) return true;
                        }
                break;
            }
            case ValueKind::Class:
                for (const auto& member : w->as_class().members) {
                    child(member.value.value);
                    if (found) return true;
                }
                break;
            case ValueKind::Closure:
                // Cells are parts of their own, shared between closures and
                // frames; each is entered once.
                for (const auto& cell : w->as_closure().cells) {
                    if (!cell || !first_entry(visited, root_part, cell.get())) continue;
                    child(cell->value);
                    if (found) return true;
                }
                break;
            case ValueKind::Iterator:
                if (const auto* list = std::get_if<IterPairList>(&w->as_iterator().state)) {
                    for (const auto& [key, value] : list->pairs) {
                        child(key);
                        child(value);
                        if (found) return true;
                    }
                }
                break;
            default: break;
        }
        do {
            if (pending.empty()) return false;
            w = pending.back();
            pending.pop_back();
        } while (!first_entry(visited, root_part, w->heap()));
    }
}

}  // namespace

bool value_reaches_container(const Value& v, const Value& container) {
    return *reaches(v, container, std::numeric_limits<std::size_t>::max());
}

std::optional<bool> value_reaches_container_within(const Value& v, const Value& container, std::size_t limit) {
    return reaches(v, container, limit);
}

}  // namespace qv
