// The edges of compiled code (control_flow.h).
#include "vm/control_flow.h"

#include <array>

#include "vm/instruction_operands.h"

namespace qv {
namespace {

// The jump-target operands of each compiled kind: their words and the flag
// bit each needs to be present (0: always).
struct TargetOperands {
    std::uint8_t count = 0;
    std::int8_t field[2] = {};
    std::uint8_t presence[2] = {};
};

constexpr auto kTargetOperands = [] {
    std::array<TargetOperands, kOpcodeCount> table{};
    for (int op = 0; op < kOpcodeCount; ++op) {
        const DescribedOperands& operands = kDescribedOperands[op];
        TargetOperands& targets = table[op];
        for (std::uint8_t k = 0; k < operands.count; ++k) {
            const DescribedOperand& d = operands.operand[k];
            if (d.field < 0 || d.code.front() != 't') continue;
            // The table is built in a constant expression, so reaching this throw stops the build
            // instead of raising anything at run time.
            if (targets.count == 2) throw "more than two jump targets";
            targets.field[targets.count] = d.field;
            targets.presence[targets.count] = d.presence;
            ++targets.count;
        }
    }
    return table;
}();

}  // namespace

// Both directions are stored flat: the edges of pc lie in succ_ from succ_first_[pc] up to
// succ_first_[pc + 1]. A conditional jump to the next instruction is listed twice, once as
// fall-through and once as target.
ControlFlow::ControlFlow(const std::vector<Instruction>& code) {
    const std::size_t n = code.size();
    succ_first_.reserve(n + 1);
    succ_.reserve(n + n / 4);
    for (std::size_t pc = 0; pc < n; ++pc) {
        succ_first_.push_back(static_cast<std::uint32_t>(succ_.size()));
        const Instruction& i = code[pc];
        // The start was already pushed above, so skipping here leaves an empty range.
        if (i.op == Opcode::ReturnValue || i.op == Opcode::Throw || i.op == Opcode::End) continue;
        if (i.op != Opcode::Jump && pc + 1 < n) succ_.push_back(static_cast<std::uint32_t>(pc + 1));
        if (static_cast<std::uint8_t>(i.op) >= kOpcodeCount) continue;
        const TargetOperands& targets = kTargetOperands[static_cast<std::uint8_t>(i.op)];
        const std::uint32_t words[] = {i.a, i.b, i.c, i.d};
        for (std::uint8_t k = 0; k < targets.count; ++k) {
            if (targets.presence[k] != 0 && (i.flags & targets.presence[k]) == 0) continue;
            const std::uint32_t to = words[targets.field[k]];
            if (to < n) succ_.push_back(to);
        }
    }
    // This closing entry gives the last instruction's range its end; empty code gets just this 0.
    succ_first_.push_back(static_cast<std::uint32_t>(succ_.size()));

    pred_first_.assign(n + 1, 0);
    // Counting one place up lets the running sum below turn counts into starts: edges 0→1, 0→2 and
    // 1→2 count as 0,0,1,2 and sum to 0,0,1,3.
    for (std::uint32_t to : succ_) ++pred_first_[to + 1];
    for (std::size_t pc = 0; pc < n; ++pc) pred_first_[pc + 1] += pred_first_[pc];
    pred_.resize(succ_.size());
    // Write positions advance in a copy, because pred_first_ must keep the starts.
    std::vector<std::uint32_t> fill(pred_first_.begin(), pred_first_.end() - 1);
    for (std::size_t pc = 0; pc < n; ++pc)
        for (std::uint32_t to : successors(pc)) pred_[fill[to]++] = static_cast<std::uint32_t>(pc);
}

}  // namespace qv
