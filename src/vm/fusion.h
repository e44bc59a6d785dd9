// Instruction groups the dispatch loop runs as one step: one or two loads
// (LoadName, LoadConst) feeding a Binary, optionally followed by a StoreName
// of its result (and the Discard after it) or a conditional jump on it.
//
// A chunk's runnable copy of its code has the first instruction of each group
// replaced by kFusedOpcode, whose `a` numbers the group. The group step does
// exactly what its instructions would do, one after another, as long as each
// takes its fast path; at the first one that would not, the loop resumes with
// the original instruction there, so every error and slow path is the
// original's. Jumps into a group land on original instructions.
#pragma once

#include <cstdint>
#include <vector>

#include "lang/chunk.h"

namespace qv {

// One past the instruction kinds. Bytes of unknown kinds in the original
// code become kUnknownOpcode in the runnable copy.
inline constexpr std::uint8_t kFusedOpcode = kOpcodeCount;
inline constexpr std::uint8_t kUnknownOpcode = 255;

enum class FusedTail : std::uint8_t { None, Store, StoreDiscard, JumpIfFalse, JumpIfTrue };

struct FusedGroup {
    std::uint8_t loads = 0;  // instructions before the Binary
    FusedTail tail = FusedTail::None;
};

struct FusedCode {
    std::vector<Instruction> code;  // the chunk's code with group heads replaced
    std::vector<FusedGroup> groups;
};

// The runnable copy of `chunk`'s code; operands of grouped instructions are
// checked against the chunk here, so the group step needs no bounds checks.
FusedCode fuse_chunk_code(const Chunk& chunk);

}  // namespace qv
