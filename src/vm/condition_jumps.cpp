// Conditional jumps of `&&` and `||` sent straight on (condition_jumps.h).
#include "vm/condition_jumps.h"

namespace qv {

// Each candidate is matched from its jump at j, looking back one instruction for the copy and
// ahead to the test it lands on.
std::vector<std::uint32_t> thread_condition_jumps(const Chunk& chunk, std::span<const std::uint32_t> reads) {
    const std::vector<Instruction>& code = chunk.code;
    std::vector<std::uint32_t> threaded;
    // How many jumps land on each instruction, counted once a candidate
    // needs it: most code has no `&&` or `||` at all.
    std::vector<std::uint32_t> arrivals;
    for (std::size_t j = 1; j < code.size(); ++j) {
        const Instruction& jump = code[j];
        const Instruction& copy = code[j - 1];
        if (!is_truth_jump(jump) || copy.op != Opcode::Move || copy.b != jump.a || copy.a == jump.a) continue;
        const std::uint32_t result = copy.a;
        const std::size_t test_at = jump.b;
        // Requires a forward target with at least one instruction between, so the Move checked
        // before the test cannot be the copy at j - 1.
        if (test_at <= j + 1 || test_at >= code.size()) continue;
        const Instruction& test = code[test_at];
        if (!is_truth_jump(test) || test.a != result || result >= reads.size() || reads[result] != 1) continue;
        if (code[test_at - 1].op != Opcode::Move || code[test_at - 1].a != result || test.b >= code.size()) continue;
        if (arrivals.empty()) {
            arrivals.assign(code.size(), 0);
            for (const Instruction& i : code)
                if (const std::uint32_t* t = const_cast<Instruction&>(i).target_slot(); t && *t < code.size())
                    ++arrivals[*t];
        }
        // Another jump landing on the test could arrive relying on a value left in the result
        // register.
        if (arrivals[test_at] != 1) continue;
        if (threaded.empty()) threaded.assign(code.size(), kNotThreaded);
        // With j = 4 and a JumpIfFalse to 7, a JumpIfFalse at 7 going to 20 gives 20; a JumpIfTrue
        // there would fall through, giving 8.
        threaded[j] = jump.op == test.op ? test.b : static_cast<std::uint32_t>(test_at + 1);
    }
    return threaded;
}

}  // namespace qv
