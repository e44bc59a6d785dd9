// Choosing the loops whose state lives in registers (loop_lowering.h).
#include "vm/loop_lowering.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qv {
namespace {

// The registers a start instruction reads, besides none it writes.
struct StartOperands {
    std::uint32_t regs[3] = {0, 0, 0};
    std::size_t count = 0;
    std::uint32_t iterator = 0;
    RunnableKind start{}, step{};
};

// The operands of a start whose loop may be lowered; false for the others
// (a range without an end keeps the general iterator, which reports its
// overflow).
bool start_operands(const Instruction& i, StartOperands& out) {
    switch (i.op) {
        case Opcode::ForCountStart:
            out.iterator = i.b;
            out.regs[out.count++] = i.c;
            if (i.has(kOperandPresent0)) out.regs[out.count++] = i.a;
            out.start = RunnableKind::LoopCountStart;
            out.step = RunnableKind::LoopCountStep;
            return true;
        case Opcode::ForRangeStart:
            if (!i.has(kOperandPresent0)) return false;
            out.iterator = i.b;
            out.regs[out.count++] = i.a;
            out.regs[out.count++] = i.c;
            out.regs[out.count++] = i.d;
            out.start = RunnableKind::LoopRangeStart;
            out.step = RunnableKind::LoopRangeStep;
            return true;
        case Opcode::IterStart:
            out.iterator = i.a;
            out.regs[out.count++] = i.b;
            out.start = RunnableKind::LoopEachStart;
            out.step = RunnableKind::LoopEachStep;
            return true;
        default: return false;
    }
}

}  // namespace

void lower_loops(const Chunk& chunk, FusedCode& fused, const RegisterUse& use) {
    const std::vector<Instruction>& code = chunk.code;
    const std::size_t slots = use.reads.size();
    const std::size_t names = chunk.names.list.size();
    // Every jump as (target, source), by target.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> jumps;
    for (std::size_t k = 0; k < code.size(); ++k)
        if (const std::uint32_t* t = const_cast<Instruction&>(code[k]).target_slot())
            jumps.emplace_back(*t, static_cast<std::uint32_t>(k));
    std::sort(jumps.begin(), jumps.end());
    // Whether a jump from outside [head, exit) lands in it.
    auto entered_from_outside = [&](std::uint32_t head, std::uint32_t exit) {
        auto it = std::lower_bound(jumps.begin(), jumps.end(), std::pair<std::uint32_t, std::uint32_t>(head, 0));
        for (; it != jumps.end() && it->first < exit; ++it)
            if (it->second < head || it->second >= exit) return true;
        return false;
    };

    for (std::size_t k = 0; k + 1 < code.size(); ++k) {
        StartOperands s;
        if (!start_operands(code[k], s)) continue;
        const Instruction& next = code[k + 1];
        // Both still as compiled (in no group) and the step right after.
        if (fused.code[k].op != code[k].op || fused.code[k + 1].op != Opcode::IterNext) continue;
        if (next.op != Opcode::IterNext || next.c != s.iterator) continue;
        if ((next.has(kOperandPresent0) && next.a >= names) || (next.has(kOperandPresent1) && next.b >= names))
            continue;
        const auto head = static_cast<std::uint32_t>(k + 1);
        if (next.d <= head || next.d > code.size() || entered_from_outside(head, next.d)) continue;
        const std::uint32_t it = s.iterator;
        if (it >= slots || use.reads[it] != 1 || use.writers[it] != 1 || use.last_writer[it] != k) continue;
        bool private_operands = true;
        for (std::size_t n = 0; n < s.count && private_operands; ++n) {
            const std::uint32_t r = s.regs[n];
            const auto own_reads =
                static_cast<std::uint32_t>(std::count(s.regs, s.regs + s.count, r));
            private_operands = r < slots && r != it && use.reads[r] == own_reads &&
                               (use.writers[r] == 0 || use.last_writer[r] < k);
        }
        // A range's start rewrites its operands for its step: its operands
        // apart, and reached only past their loads.
        if (s.start == RunnableKind::LoopRangeStart)
            private_operands = private_operands && s.regs[0] != s.regs[1] && s.regs[0] != s.regs[2] && s.regs[1] != s.regs[2] &&
                               !entered_from_outside(static_cast<std::uint32_t>(k), head);
        if (!private_operands) continue;
        fused.code[k].op = static_cast<Opcode>(s.start);
        fused.code[k + 1].op = static_cast<Opcode>(s.step);
        if (!next.has(kOperandPresent0) && next.has(kOperandPresent1) && chunk.is_local(next.b))
            fused.code[k + 1].x = kLoopOwnValueOnly;
    }
}

}  // namespace qv
