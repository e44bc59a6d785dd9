// The conditional jumps of `&&` and `||` conditions that runnable code can
// send straight on.
//
// The compiler gives `a && b` (and `a || b`) a value: a's result is copied
// into the result register, a conditional jump on a's result skips b to the
// test of the result register, and b's result is copied there too before
// the test. A test of the whole condition thus tests a's copy a second
// time after the jump. When
// - the jump at j, `JumpIf.. rA -> L`, follows `Move rT <- rA`,
// - the instruction at L is a conditional jump on rT, to E,
// - nothing but that test reads rT, nothing but j jumps to L, and the
//   instruction before L (not j) is a Move into rT,
// the jump at j can go where the test at L would take it (E, or L + 1 when
// the two jump on opposite truths), and neither path needs the copy: the
// test at L reads rT only after the instruction before it wrote it.
//
// The compiled code keeps its jumps; a step standing for j and the Move
// before it falls back to them, and the test at L then runs as compiled.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lang/chunk.h"

namespace qv {

inline constexpr std::uint32_t kNotThreaded = UINT32_MAX;

// For each instruction of `chunk`, where its jump goes on as above, or
// kNotThreaded; empty when no jump does. `reads` counts each register's
// reads.
std::vector<std::uint32_t> thread_condition_jumps(const Chunk& chunk, std::span<const std::uint32_t> reads);

// Whether `i` is a conditional jump on truth, and whether when true.
inline bool is_truth_jump(const Instruction& i) {
    return i.op == Opcode::JumpIfFalse || i.op == Opcode::JumpIfTrue;
}

}  // namespace qv
