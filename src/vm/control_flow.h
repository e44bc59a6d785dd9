// Where control goes after each compiled instruction: the edges the
// lowering passes' data-flow walks follow.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lang/chunk.h"

namespace qv {

// For each instruction of a code, the instructions control may go to next
// (falling through and jump targets, a TryBegin's handler among them),
// those beyond the code left out; and the reverse edges.
class ControlFlow {
public:
    explicit ControlFlow(const std::vector<Instruction>& code);

    std::span<const std::uint32_t> successors(std::size_t pc) const {
        return {succ_.data() + succ_first_[pc], succ_.data() + succ_first_[pc + 1]};
    }
    std::span<const std::uint32_t> predecessors(std::size_t pc) const {
        return {pred_.data() + pred_first_[pc], pred_.data() + pred_first_[pc + 1]};
    }

private:
    std::vector<std::uint32_t> succ_first_, succ_, pred_first_, pred_;
};

}  // namespace qv
