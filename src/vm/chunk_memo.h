// What a Vm remembers about a chunk between its runs (kept on the chunk as
// its runtime memo): its runnable code for each way of running it, the
// globals its name slots reach, the slot of `this` and the capture maps of
// its closures.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lang/chunk.h"
#include "lang/value.h"
#include "vm/exec/code.h"

namespace qv {

// Where a closure of one of a chunk's functions takes its cells from: per
// name slot of the function's body, the chunk's slot of the same name, or
// kNoCapture for the body's own variables and the names the chunk lacks.
// Made for the name tables of the sizes it records (+ 1; 0: not made).
struct CaptureMap {
    static constexpr std::uint32_t kNoCapture = UINT32_MAX;
    std::vector<std::uint32_t> outer_slots;
    std::size_t outer_names = 0;
    std::size_t body_names = 0;
};

// The runnable code of one way of running a chunk, made for a code of
// `made_for` - 1 instructions and a name table of `names_for` - 1 names
// (0: not made); `code` stays null when the chunk cannot be translated.
struct RunCodeSlot {
    std::unique_ptr<exec::RunCode> code;
    std::size_t made_for = 0;
    std::size_t names_for = 0;
};

// How a call of one function whose body is the chunk enters its frame
// the quick way, once a call has entered it with its variables in
// registers: per way of calling it (with or without a receiver), the code
// and the registers its parameters and `this` start in (code null: that
// way not made, or not quick).
struct CallWay {
    const exec::RunCode* code = nullptr;
    std::vector<std::uint16_t> params;
    std::uint16_t this_register = exec::kNoTag;
};
struct CallPlan {
    const FunctionProto* function = nullptr;  // the function it is for (null: none)
    const std::string* name = nullptr;        // the function's name (null: anonymous)
    CallWay plain, with_receiver;
};

struct ChunkMemo final : ChunkRuntimeMemo {
    std::vector<GlobalCacheEntry> globals;  // one per name slot
    std::array<RunCodeSlot, exec::kNameModeCount> run_code;  // by exec::NameMode
    // The name slot of `this`, when the chunk names it, as looked up when
    // the name table had `this_names` - 1 entries (0: not looked up).
    std::size_t this_names = 0;
    std::optional<std::uint32_t> this_slot;
    // The source frame stamp of a Vm (unique to it) under which a run of the
    // chunk was found to need no source frame of its own; 0: none.
    std::uint64_t frame_ok_stamp = 0;
    // Whether a call of the function with this body may keep its variables
    // in registers (its code and parameters allow it), for the function
    // `registers_for` (null: not yet decided).
    const FunctionProto* registers_for = nullptr;
    bool registers_allowed = false;
    std::vector<CaptureMap> captures;  // by function index
    CallPlan call_plan;
    // Whether the chunk's code makes closures, as found when it had
    // `closures_for` - 1 instructions (0: not looked).
    std::size_t closures_for = 0;
    bool makes_closures = false;
};

// The slow halves of the accessors below, kept out of line so that the
// checks of the common case inline into every call.
[[gnu::noinline]] inline ChunkMemo& make_chunk_memo(const Chunk& chunk) {
    chunk.runtime_memo = std::make_unique<ChunkMemo>();
    return *static_cast<ChunkMemo*>(chunk.runtime_memo.get());
}
[[gnu::noinline]] inline void remake_global_slots(ChunkMemo& memo, const Chunk& chunk) {
    memo.globals.resize(chunk.names.list.size());
}

inline ChunkMemo& chunk_memo(const Chunk& chunk) {
    auto* memo = static_cast<ChunkMemo*>(chunk.runtime_memo.get());
    return memo ? *memo : make_chunk_memo(chunk);
}

[[gnu::noinline]] inline void remake_capture_map(CaptureMap& map, const Chunk& chunk, const Chunk& body) {
    map.outer_slots.assign(body.names.list.size(), CaptureMap::kNoCapture);
    for (std::uint32_t s = 0; s < map.outer_slots.size(); ++s) {
        if (body.is_local(s)) continue;
        if (auto outer = name_table_lookup(chunk.names, body.names.list[s])) map.outer_slots[s] = *outer;
    }
    map.outer_names = chunk.names.list.size() + 1;
    map.body_names = body.names.list.size() + 1;
}

// The capture map of function `index` of the chunk (which has it).
inline const CaptureMap& capture_map_for(const Chunk& chunk, std::uint32_t index) {
    ChunkMemo& memo = chunk_memo(chunk);
    if (memo.captures.size() <= index) [[unlikely]] memo.captures.resize(chunk.functions.size());
    CaptureMap& map = memo.captures[index];
    const Chunk& body = *chunk.functions[index].chunk;
    if (map.outer_names != chunk.names.list.size() + 1 || map.body_names != body.names.list.size() + 1) [[unlikely]]
        remake_capture_map(map, chunk, body);
    return map;
}

// The entries of a chunk's name slots. Only a chunk still being built gains
// names after a run, so a running chunk's entries never move.
inline GlobalCacheEntry* global_slots_for(const Chunk& chunk) {
    ChunkMemo& memo = chunk_memo(chunk);
    if (memo.globals.size() != chunk.names.list.size()) [[unlikely]] remake_global_slots(memo, chunk);
    return memo.globals.data();
}

[[gnu::noinline]] inline const exec::RunCode* remake_run_code(RunCodeSlot& slot, const Chunk& chunk,
                                                               exec::NameMode mode) {
    // A call plan points into the code it replaces.
    chunk_memo(chunk).call_plan = CallPlan{};
    slot.code = exec::translate(chunk, mode);
    slot.made_for = chunk.code.size() + 1;
    slot.names_for = chunk.names.list.size() + 1;
    return slot.code.get();
}

// The runnable code of a chunk for runs in `mode`, null when it has none.
// Only a chunk still being built changes its code after a run; a running
// chunk's runnable code never moves.
inline const exec::RunCode* run_code_for(const Chunk& chunk, exec::NameMode mode) {
    RunCodeSlot& slot = chunk_memo(chunk).run_code[static_cast<std::size_t>(mode)];
    if (slot.made_for != chunk.code.size() + 1 || slot.names_for != chunk.names.list.size() + 1) [[unlikely]]
        return remake_run_code(slot, chunk, mode);
    return slot.code.get();
}

inline std::optional<std::uint32_t> this_slot_of(const Chunk& chunk) {
    ChunkMemo& memo = chunk_memo(chunk);
    if (memo.this_names != chunk.names.list.size() + 1) {
        memo.this_names = chunk.names.list.size() + 1;
        memo.this_slot = name_table_lookup(chunk.names, "this");
    }
    return memo.this_slot;
}

[[gnu::noinline]] inline bool look_for_closures(ChunkMemo& memo, const Chunk& chunk) {
    memo.closures_for = chunk.code.size() + 1;
    memo.makes_closures = exec::code_makes_closures(chunk);
    return memo.makes_closures;
}
// Whether the chunk's code makes closures (exec::code_makes_closures), looked
// for once per code.
inline bool chunk_makes_closures(const Chunk& chunk) {
    ChunkMemo& memo = chunk_memo(chunk);
    if (memo.closures_for == chunk.code.size() + 1) [[likely]]
        return memo.makes_closures;
    return look_for_closures(memo, chunk);
}

// Whether calls of `function` may keep its variables in registers: its
// body's code needs no cells and every parameter is a variable of its own.
[[gnu::noinline]] inline bool decide_registers(ChunkMemo& memo, const FunctionProto& function) {
    const Chunk& body = *function.chunk;
    bool allowed = !exec::code_needs_cells(body);
    for (const ParamProto& p : function.params)
        allowed = allowed && body.is_local(p.name) && p.name < body.names.list.size();
    memo.registers_for = &function;
    memo.registers_allowed = allowed;
    return allowed;
}
inline bool calls_keep_registers(ChunkMemo& memo, const FunctionProto& function) {
    if (memo.registers_for == &function) [[likely]]
        return memo.registers_allowed;
    return decide_registers(memo, function);
}

}  // namespace qv
