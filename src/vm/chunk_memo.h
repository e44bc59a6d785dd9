// What a Vm remembers about a chunk between its runs (kept on the chunk as
// its runtime memo): the globals its name slots reach, its runnable code and
// the slot of `this`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lang/chunk.h"
#include "lang/value.h"
#include "vm/fusion.h"

namespace qv {

// The global a name slot of a chunk reaches. Valid while `stamp` is the
// Vm's globals stamp: globals are never removed, so the value pointer stays
// good, and whether the name is a constant or has a defining chunk only
// changes with a new stamp. Stamps are unique to one Vm, so machines sharing
// a chunk never read each other's entries.
struct GlobalCacheEntry {
    Value* value = nullptr;
    const Chunk* defining = nullptr;  // the name's defining chunk, null when none
    std::uint64_t stamp = 0;
    bool storable = false;            // not a constant: a plain store may write it
};

// How a call of the function whose body the chunk is runs in place, worked
// out on its first call: its runnable code and global slots, whether it
// keeps its variables in registers, and the size of its register window.
// Made for the body's code and name table it records.
struct CallPlan {
    const FunctionProto* function = nullptr;
    // `function` when its calls keep their variables in registers, else
    // null: the one pointer the common entry tests.
    const FunctionProto* in_registers = nullptr;
    // The ends of the body's code and name table it was made for (a body
    // that grows or moves is planned again).
    const Instruction* code_end = nullptr;
    const std::string* names_end = nullptr;
    const FusedCode* code = nullptr;
    GlobalCacheEntry* globals = nullptr;
    bool slot_registers = false;
    bool params_distinct = false;
    // The fewest arguments with which a call binds its parameters inline
    // (bind_call_locals): its parameter count when no name repeats, else
    // more than any call gives.
    std::uint32_t inline_bind_args = UINT32_MAX;
    std::uint32_t register_slots = 0;  // its runnable code's (FusedCode::register_slots)
    std::uint32_t window = 0;
    std::uint32_t this_slot = UINT32_MAX;  // the body's name slot of `this`; UINT32_MAX: none
    // Whether a call with variables in registers holds its receiver in the
    // register of `this` until it ends (the body never assigns `this`),
    // which then keeps the receiver and its methods' chunk alive.
    bool this_holds_receiver = false;
    const std::string* function_name = nullptr;  // null for an unnamed function

    bool made_for(const Chunk& body) const noexcept {
        return code_end == body.code.data() + body.code.size() &&
               names_end == body.names.list.data() + body.names.list.size();
    }
};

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

struct ChunkMemo final : ChunkRuntimeMemo {
    std::vector<GlobalCacheEntry> globals;  // one per name slot
    // The runnable code with its instruction groups, made for a code of
    // `fused_for` - 1 instructions (0: not made).
    FusedCode fused;
    std::size_t fused_for = 0;
    // The name slot of `this`, when the chunk names it, as looked up when
    // the name table had `this_names` - 1 entries (0: not looked up).
    std::size_t this_names = 0;
    std::optional<std::uint32_t> this_slot;
    // The source frame stamp of a Vm (unique to it) under which a run of the
    // chunk was found to need no source frame of its own; 0: none.
    std::uint64_t frame_ok_stamp = 0;
    CallPlan call_plan;
    std::vector<CaptureMap> captures;  // by function index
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
[[gnu::noinline]] inline void remake_fused_code(ChunkMemo& memo, const Chunk& chunk) {
    memo.fused = fuse_chunk_code(chunk);
    memo.fused_for = chunk.code.size() + 1;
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

// The runnable code of a chunk. Only a chunk still being built changes its
// code after a run; a running chunk's runnable code never moves.
inline const FusedCode& fused_code_for(const Chunk& chunk) {
    ChunkMemo& memo = chunk_memo(chunk);
    if (memo.fused_for != chunk.code.size() + 1) [[unlikely]] remake_fused_code(memo, chunk);
    return memo.fused;
}

inline std::optional<std::uint32_t> this_slot_of(const Chunk& chunk) {
    ChunkMemo& memo = chunk_memo(chunk);
    if (memo.this_names != chunk.names.list.size() + 1) {
        memo.this_slot = name_table_lookup(chunk.names, "this");
        memo.this_names = chunk.names.list.size() + 1;
    }
    return memo.this_slot;
}

}  // namespace qv
