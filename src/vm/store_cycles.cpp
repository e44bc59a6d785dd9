// Whether a store into a container can close a cycle, decided without a walk
// where nothing but the runs of the Vm hold the container.
//
// A cycle needs a path from the stored value back to the target, and every
// step of such a path is a reference held by a container, a cell or a
// closure. When each reference the target's count records is found in a
// place no path passes through, no such holder exists and the store cannot
// close a cycle, however large the stored value is. Those places: the
// registers (and register-held variables) of every run and frame, the
// receivers frames keep, the values native code holds across a script call
// (a new instance while its constructor runs), the cells of the running
// frame that nothing else holds, and the global its register was read from.
// Each is one reference and none lies inside another, so the count found
// equals the target's count only when nothing else holds it. A reference
// found nowhere (an argument list, a captured cell, a caller's cell) leaves
// the decision to the walk.
//
// Linking a new node (`node.next = head`) or filling a new instance in its
// constructor (`this.v = var` where var reaches a large graph) then costs a
// search of the running frame, or of the runs, instead of a walk of the
// whole graph each time.
//
// Before all of these, the stored value's class record: an instance whose
// record's fields held only instances of a few records and arrays of
// scalars reaches nothing else (lang/class_reach.cpp), so a store of one
// into another record's instance, an object, or an array when no arrays are
// reached (`piles[i] = disk`, `scheduler.current = task`) is decided by the
// records alone, in constant time.
#include <algorithm>
#include <limits>

#include "vm/exec.h"
#include "vm/exec/frames.h"

namespace qv {

std::optional<std::size_t> Vm::count_held_outside_containers(const void* id, std::size_t enough,
                                                             std::size_t budget) const {
    std::size_t found = 0;
    std::size_t read = 0;
    bool all_read = true;
    // Newest windows first: the running frame and its callers hold a value
    // being built.
    // Each register is one reference, so the search of the registers ends
    // once it has found `enough`.
    stack_->for_each_used([&](const Value* values, std::size_t used) {
        const std::size_t readable = std::min(used, budget - read);
        std::size_t i = used;
        for (const std::size_t end = used - readable; i > end;)
            if (values[--i].identity() == id && ++found == enough) return false;
        read += used - i;
        if (i > 0) {
            all_read = false;
            return false;
        }
        return true;
    });
    if (found < enough && !all_read) return std::nullopt;
    stack_->for_each_frame([&](const exec::Frame& f) {
        if (f.receiver.identity() == id) ++found;
    });
    for (const Value* v : held_across_calls)
        if (v->identity() == id) ++found;
    return found;
}

namespace exec {
namespace {

// The parts walked before the frame's references are counted: most stored
// values are decided within them, and the count, which reads every register
// of the frame, pays only for larger graphs.
constexpr std::size_t kFirstWalkParts = 16;
// A stored value this small is walked before the runs are searched.
constexpr std::size_t kSmallWalkParts = 64;
// The most registers the search of the runs reads before leaving the
// decision to the walk.
constexpr std::size_t kRunSearchRegisters = 4096;

// References to the target outside the register stack: the running frame's
// cells that nothing else holds and the global its register was read from.
std::size_t count_in_cells_and_global(const ExecContext& ctx, const Value* target_slot, std::size_t holders,
                                      std::size_t found) {
    const void* id = target_slot->identity();
    // A cell of the run's own vector (or of its own variables, which a
    // closure run on its captured vector never fills) with no other holder.
    if (ctx.cells) {
        const CellVector& cells = *ctx.cells;
        for (std::size_t s = 0; s < cells.size() && found < holders; ++s) {
            const CellObject* cell = cells[s].get();
            if (cell && cell->ref_count() == 1 &&
                (ctx.cells_own || ctx.chunk.is_local(static_cast<std::uint32_t>(s))) &&
                cell->value.identity() == id)
                ++found;
        }
    }
    if (found < holders && ctx.sources && target_slot >= ctx.registers &&
        target_slot < ctx.registers + ctx.register_slots) {
        const RegisterSource source =
            register_source_of(ctx, static_cast<std::uint32_t>(target_slot - ctx.registers));
        if (source.variable) {
            auto it = ctx.vm.globals.find(*source.variable);
            if (it != ctx.vm.globals.end() && it->second.identity() == id) ++found;
        }
    }
    return found;
}

// The proof tried first at a store site (the running chunk's instruction)
// after the class record, from what decided the site's last shared stores:
// the short walk (until another proof decides one), the count of the frame's references (a site
// linking new nodes into a large list), or the count of every run's (a site
// whose target only the runs hold, the stored values too large for the
// short walk). Sites share a small table, each entry naming its site: a
// site that finds another's there starts it afresh, so that neither follows
// the other's guess.
enum class FirstProof : std::uint8_t { Walk, FrameCount, RunsCount };
struct SiteGuess {
    const void* chunk = nullptr;
    std::uint32_t pc = 0;
    FirstProof first = FirstProof::Walk;
    // Stores the walk went on with past its first parts here since the
    // runs were last searched for the target's holders.
    std::uint8_t long_walks = 0;
};
constexpr std::size_t kSiteGuesses = 512;
SiteGuess& guess_at(const ExecContext& ctx, std::uint64_t site_pc) {
    thread_local SiteGuess guesses[kSiteGuesses] = {};
    const void* chunk = &ctx.chunk;
    const auto pc = static_cast<std::uint32_t>(site_pc);
    SiteGuess& g = guesses[((reinterpret_cast<std::uintptr_t>(chunk) >> 4) + pc) & (kSiteGuesses - 1)];
    if (g.chunk != chunk || g.pc != pc) [[unlikely]]
        g = SiteGuess{chunk, pc, FirstProof::Walk, 0};
    return g;
}

// While the walk goes first at a site, the walks it goes on with past their
// first parts between two searches of the runs there: a search that fails
// costs as much as a longer walk, so a site tries one now and then only.
constexpr std::uint8_t kLongWalksBetweenRunSearches = 16;

// frame_alone_holds over every run of the Vm, within the search bound.
bool runs_alone_hold(const ExecContext& ctx, const Value* target_slot) {
    const HeapObject* heap = target_slot->heap();
    if (!heap) return false;
    const std::size_t holders = heap->ref_count();
    const auto in_runs = ctx.vm.count_held_outside_containers(target_slot->identity(), holders, kRunSearchRegisters);
    if (!in_runs) return false;
    if (*in_runs >= holders) return *in_runs == holders;
    return count_in_cells_and_global(ctx, target_slot, holders, *in_runs) == holders;
}

}  // namespace

namespace {

// frame_alone_holds, inline where a site's guess puts it first.
[[gnu::always_inline]] inline bool frame_holds_every_reference(const ExecContext& ctx, const Value* target_slot) {
    const Value& target = *target_slot;
    const HeapObject* heap = target.heap();
    if (!heap) return false;
    const std::size_t holders = heap->ref_count();
    const void* id = target.identity();
    // Each register and variable is one reference: the count is done once
    // it has found them all.
    std::size_t found = 0;
    auto all_in = [&](const Value* values, std::size_t n) {
        for (const Value *v = values, *end = values + n; v != end; ++v)
            if (v->identity() == id && ++found == holders) return true;
        return false;
    };
    if (all_in(ctx.registers, std::max(ctx.register_slots, ctx.window_slots))) return true;
    return count_in_cells_and_global(ctx, target_slot, holders, found) == holders;
}

}  // namespace

bool frame_alone_holds(const ExecContext& ctx, const Value* target_slot) {
    return frame_holds_every_reference(ctx, target_slot);
}

namespace {

// The walk of a shared store, with the count of the frame's references
// between its first parts and the rest when `counted` says it has not run,
// and now and then a search of the runs there too.
[[gnu::noinline]] bool walk_decides_acyclic(const ExecContext& ctx, const Value& v, const Value* slot,
                                            SiteGuess& guess, bool counted) {
    // One walk, resumed between the proofs that may spare the rest of it.
    ReachWalk walk(v, *slot);
    if (const auto first = walk.run(kFirstWalkParts)) return !*first;
    if (!counted && frame_alone_holds(ctx, slot)) {
        guess.first = FirstProof::FrameCount;
        return true;
    }
    if (++guess.long_walks >= kLongWalksBetweenRunSearches) {
        guess.long_walks = 0;
        if (runs_alone_hold(ctx, slot)) {
            guess.first = FirstProof::RunsCount;
            return true;
        }
    }
    if (const auto small = walk.run(kSmallWalkParts - kFirstWalkParts)) return !*small;
    if (runs_alone_hold(ctx, slot)) return true;
    return !*walk.run(std::numeric_limits<std::size_t>::max());
}

// A shared store at a site whose guess puts a count of references first.
[[gnu::noinline]] bool guess_first_decides_acyclic(const ExecContext& ctx, const Value& v, const Value* slot,
                                                   SiteGuess& guess) {
    if (guess.first == FirstProof::FrameCount) {
        if (frame_holds_every_reference(ctx, slot)) return true;
        guess.first = FirstProof::Walk;
        return walk_decides_acyclic(ctx, v, slot, guess, true);
    }
    if (runs_alone_hold(ctx, slot)) return true;
    guess.first = FirstProof::Walk;
    return walk_decides_acyclic(ctx, v, slot, guess, false);
}

}  // namespace

bool stays_acyclic_shared(const ExecContext& ctx, const Value& v, const Value* slot, std::uint64_t site_pc) {
    // The target itself is refused by the walk at once; the holder counts
    // would find the value's register among the target's.
    if (v.identity() == slot->identity()) return false;
    // Every store of a value that holds values into a shared array comes
    // here (an unshared one is in no field).
    if (slot->is_array()) note_store_into_array(slot->as_array());
    // The stored value's class record, in constant time, at every site.
    if (value_class_keeps_apart(v, *slot)) [[likely]]
        return true;
    SiteGuess& guess = guess_at(ctx, site_pc);
    if (guess.first == FirstProof::Walk) return walk_decides_acyclic(ctx, v, slot, guess, false);
    return guess_first_decides_acyclic(ctx, v, slot, guess);
}

}  // namespace exec
}  // namespace qv
