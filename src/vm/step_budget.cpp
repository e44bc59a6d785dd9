/*
 * One mutex guards the stop flag and the pointer to the running Vm, so a stop and a scope change
 * never interleave.
 */
#include "vm/step_budget.h"

#include "vm/vm.h"

namespace qv {

void RunStop::stop() noexcept {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (running_) running_->interrupt();
}

bool RunStop::stopped() const noexcept {
    std::lock_guard lock(mutex_);
    return stopped_;
}

RunStop::Scope::Scope(RunStop* stop, Vm& vm) noexcept : stop_(stop) {
    if (!stop_) return;
    std::lock_guard lock(stop_->mutex_);
    previous_ = stop_->running_;
    stop_->running_ = &vm;
    // A stop() before this scope may have found no Vm to interrupt.
    if (stop_->stopped_) vm.interrupt();
}

RunStop::Scope::~Scope() {
    if (!stop_) return;
    std::lock_guard lock(stop_->mutex_);
    stop_->running_ = previous_;
}

}  // namespace qv
