// The edges of compiled code the lowering's data-flow walks follow.
#include "vm/control_flow.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <vector>

namespace qv {
namespace {

std::vector<std::uint32_t> listed(std::span<const std::uint32_t> edges) { return {edges.begin(), edges.end()}; }

TEST(ControlFlow, EdgesFollowFallThroughAndEveryTarget) {
    using List = std::vector<std::uint32_t>;
    const std::vector<Instruction> code = {
        ins::try_begin(6, 0),      // 0: on, and the handler
        ins::jump_if_false(1, 4),  // 1: on, or the target
        ins::jump(1),              // 2: only the target
        ins::jump(40),             // 3: a target beyond the code goes nowhere
        ins::iter_next(std::nullopt, 2, 3, 1),  // 4: on, or the loop's exit
        ins::return_value(1),      // 5: the run ends
        ins::throw_(1),            // 6: the run ends
        ins::jump_if_true(1, 0),   // 7: the last: only the target, as on leads beyond
    };
    const ControlFlow flow(code);
    const List successors[] = {{1, 6}, {2, 4}, {1}, {}, {5, 1}, {}, {}, {0}};
    const List predecessors[] = {{7}, {0, 2, 4}, {1}, {}, {1}, {4}, {0}, {}};
    for (std::size_t pc = 0; pc < code.size(); ++pc) {
        EXPECT_EQ(listed(flow.successors(pc)), successors[pc]) << pc;
        EXPECT_EQ(listed(flow.predecessors(pc)), predecessors[pc]) << pc;
    }
}

}  // namespace
}  // namespace qv
