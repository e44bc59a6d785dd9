// A Vm's step budget: read by its own thread at every step, and lowered by
// another thread to stop a run that went on too long (a web request past
// its time limit). Reads and writes are relaxed atomics: the stop needs no
// ordering, only to be seen at a later step.
#pragma once

#include <atomic>
#include <cstdint>

namespace qv {

class StepBudget {
public:
    StepBudget() = default;
    StepBudget(const StepBudget& other) noexcept : value_(other) {}
    StepBudget& operator=(const StepBudget& other) noexcept { return *this = static_cast<std::uint64_t>(other); }
    StepBudget& operator=(std::uint64_t budget) noexcept {
        value_.store(budget, std::memory_order_relaxed);
        return *this;
    }
    operator std::uint64_t() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

}  // namespace qv
