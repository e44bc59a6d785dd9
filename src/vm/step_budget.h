// A Vm's step budget: read by its own thread at every step, and lowered by
// another thread to stop a run that went on too long (a web request past
// its time limit). Reads and writes are relaxed atomics: the stop needs no
// ordering, only to be seen at a later step.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace qv {

class Vm;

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

// Stops a run from any thread: whichever of its Vms is stepping (a web
// request's Vm, or a Vm it made for a template tag) stops at its next step,
// and so does each that starts stepping later.
class RunStop {
public:
    void stop() noexcept;
    bool stopped() const noexcept;

    // `vm` steps from now on, until the scope ends (the Vm before it again).
    class Scope {
    public:
        Scope(RunStop* stop, Vm& vm) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        RunStop* stop_;
        Vm* previous_ = nullptr;
    };

private:
    mutable std::mutex mutex_;
    Vm* running_ = nullptr;
    bool stopped_ = false;
};

}  // namespace qv
