// Register renaming of runnable code by liveness.
//
// The compiler gives every temporary of a function a register of its own, so
// a run's window and the list of registers its end clears grow with the
// function's size. The lowering renames the registers of the runnable copy
// (never the compiled code, whose numbers single steps and plain code keep)
// so that registers whose values are never needed at the same time share
// one: a greedy colouring of the interference of registers live after each
// instruction with the one it writes.
//
// The liveness follows the compiled code's control flow, plus what the
// runnable steps read and write beyond their compiled instructions: a method
// call reads the object's register at its Call, a loop's step reads its
// start's operands, and a method lookup standing in for its name's load
// writes its result there. A handler may be reached from anywhere: the
// registers live at a catch target are live everywhere. Code too large to
// follow, or with operands outside its window, keeps its numbers.
#pragma once

#include <cstdint>
#include <vector>

#include "lang/chunk.h"
#include "vm/fusion.h"

namespace qv {

// The registers one instruction writes: its compiled destination, and the
// result of a method lookup standing in for the load after it.
class RegisterWrites {
public:
    static constexpr std::size_t kMost = 2;
    // False, changing nothing, when it already holds kMost.
    bool add(std::uint32_t r) {
        if (count_ == kMost) return false;
        registers_[count_++] = r;
        return true;
    }
    const std::uint32_t* begin() const { return registers_; }
    const std::uint32_t* end() const { return registers_ + count_; }

private:
    std::uint32_t registers_[kMost] = {};
    std::uint8_t count_ = 0;
};

// Which compiled registers hold a value a later step may read, before and
// after each instruction (bit sets of `words` words per instruction).
struct RegisterLiveness {
    bool known = false;  // false: not followed (the code keeps its numbers)
    std::size_t slots = 0;
    std::size_t words = 0;
    std::vector<std::uint64_t> live_in, live_out;
    // The registers each instruction reads, the runnable steps' extra ones
    // included.
    std::vector<std::uint64_t> reads;
    // Registers each instruction writes, the runnable steps' extra ones
    // included.
    std::vector<RegisterWrites> writes;

    bool live_before(std::size_t pc, std::uint32_t r) const { return bit(live_in, pc, r); }
    bool live_after(std::size_t pc, std::uint32_t r) const { return bit(live_out, pc, r); }

private:
    bool bit(const std::vector<std::uint64_t>& sets, std::size_t pc, std::uint32_t r) const {
        return r < slots && (sets[pc * words + r / 64] >> (r % 64) & 1) != 0;
    }
};

// The liveness of `chunk`'s registers as `fused` (its lowering, not yet
// renamed) runs them.
RegisterLiveness register_liveness(const Chunk& chunk, const FusedCode& fused);

// The new number of each compiled register (below the chunk's register
// count + 1) and how many registers the renamed code uses; empty `number`
// when the code keeps its own.
struct RegisterRenaming {
    std::vector<std::uint32_t> number;
    std::uint32_t count = 0;
};

RegisterRenaming plan_register_renaming(const Chunk& chunk, const FusedCode& fused);

// Renames the registers of `fused` (a lowering of `chunk` with the
// chunk's numbers) as planned: its code, groups, method sites, clear lists,
// its copies of the compiled code and operand pool for fallbacks and its
// window's register count. Leaves it unchanged when no plan is made.
void rename_registers(const Chunk& chunk, FusedCode& fused);

}  // namespace qv
