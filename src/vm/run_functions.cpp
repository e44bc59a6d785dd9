// Function and class values made at run time.
#include "vm/chunk_memo.h"
#include "vm/exec.h"
#include "vm/exec/code.h"

namespace qv::exec {

Result<Value, RuntimeError> make_function(ExecContext& ctx, std::uint32_t index) {
    // At the top level a bare index would be resolved in whatever chunk
    // later calls it (a function handed a lambda would run one of its own
    // functions), so the value names the defining chunk as well.
    Ref<Chunk>& handle = ctx.vm.shared_chunk_for(ctx.chunk, ctx.shared_chunk);
    if (!ctx.cells) return Value::function(Ref<HeapObject>(handle.get()), index);
    if (index >= handle->functions.size()) return fail(ctx.vm.runtime_error("function number does not exist", ctx.pc));

    // Capture the enclosing function's cells of the same names that exist
    // now; the function's own variables are never taken from outside.
    const CaptureMap& from = capture_map_for(ctx.chunk, index);
    CellVector captured = CellVectorPool::take(from.outer_slots.size());
    for (std::uint32_t s = 0; s < captured.size(); ++s) {
        const std::uint32_t outer = from.outer_slots[s];
        if (outer == CaptureMap::kNoCapture) continue;
        if (CellObject* cell = cell_at_slot(ctx.cells, outer)) captured[s] = Ref<CellObject>(cell);
    }
    // The closures of one run are the same function; those of another are
    // not. (The handle above is made first: frames clear this after it.)
    if (!ctx.activation) ctx.activation = make_ref<ActivationObject>();
    return Value::closure(
        make_ref<ClosureObject>(Ref<HeapObject>(handle.get()), ctx.activation, std::move(captured), index));
}

Result<Value, RuntimeError> make_class(ExecContext& ctx, const Instruction& ins) {
    const Chunk& chunk = ctx.chunk;
    const std::uint32_t name_slot = ins.b;
    Text name = StringObject::make(name_slot < chunk.names.list.size() ? std::string_view(chunk.names.list[name_slot])
                                                                       : std::string_view("<anonymous>"));
    MemberTable members;
    auto list = chunk.list(ins);
    members.reserve(ins.list_count());
    for (std::size_t i = 0; i + 2 < list.size(); i += 3) {
        const std::uint32_t slot = list[i], r = list[i + 1];
        const bool is_public = list[i + 2] != 0;
        if (slot >= chunk.names.list.size()) return fail(ctx.vm.runtime_error("class member symbol is missing", ctx.pc));
        if (r >= ctx.register_slots) return fail(register_read_error(r, ctx.pc));
        if (const Text* key = ctx.code ? ctx.code->member_key(slot) : nullptr)
            members.set(*key, Member{ctx.registers[r], is_public});
        else members.set(std::string_view(chunk.names.list[slot]), Member{ctx.registers[r], is_public});
    }
    auto record = make_ref<ClassObject>(std::move(name), std::move(members));
    record->defining_chunk = Ref<HeapObject>(ctx.vm.shared_chunk_for(chunk, ctx.shared_chunk).get());
    return Value::class_value(std::move(record));
}

}  // namespace qv::exec
