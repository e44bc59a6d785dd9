// Whether a store into a container can close a cycle, decided without a walk
// where the running frame alone holds the container.
//
// A cycle needs a path from the stored value back to the target, and every
// step of such a path is a reference held by a container, a cell or a
// closure. When each reference the target's count records is one of the
// frame's registers, its own variables, or the global it was read from, no
// such holder exists and the store cannot close a cycle, however large the
// stored value is: building a linked list with `node.next = head` then costs
// nothing per node instead of a walk of the whole list. Any reference found
// nowhere (a caller's register, an argument list, a captured cell) leaves
// the decision to the walk.
#include "vm/exec.h"

namespace qv::exec {

bool frame_alone_holds(const ExecContext& ctx, const Value* target_slot) {
    const Value& target = *target_slot;
    const HeapObject* heap = target.heap();
    if (!heap) return false;
    const std::size_t holders = heap->ref_count();
    const void* id = target.identity();
    std::size_t found = 0;
    auto count_in = [&](const Value* values, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            if (values[i].identity() == id) ++found;
    };
    count_in(ctx.registers, ctx.register_slots);
    if (ctx.locals) count_in(ctx.locals, ctx.chunk.names.list.size());
    if (found >= holders) return found == holders;
    // Cells of the function's own variables that no closure shares.
    if (ctx.cells) {
        const CellVector& cells = *ctx.cells;
        for (std::size_t s = 0; s < cells.size() && found < holders; ++s) {
            const CellObject* cell = cells[s].get();
            if (cell && cell->ref_count() == 1 && ctx.chunk.is_local(static_cast<std::uint32_t>(s)) &&
                cell->value.identity() == id)
                ++found;
        }
    }
    // The global the target's register was loaded from.
    if (found < holders && target_slot >= ctx.registers && target_slot < ctx.registers + ctx.register_slots) {
        const RegisterSource source =
            register_source_of(ctx, static_cast<std::uint32_t>(target_slot - ctx.registers));
        if (source.variable) {
            auto it = ctx.vm.globals.find(*source.variable);
            if (it != ctx.vm.globals.end() && it->second.identity() == id) ++found;
        }
    }
    return found == holders;
}

}  // namespace qv::exec
