/*
 * Holds a task's one outcome under a mutex and its abort request in a separate cancellation
 * object, so asking for the end and reaching it are two steps.
 */
#include "net/runtime/net_service_task.h"

namespace qv {

void NetServiceTask::on_abort(std::function<void()> handler) { abort_.on_cancel(std::move(handler)); }

bool NetServiceTask::abort_requested() const { return abort_.cancelled(); }

void NetServiceTask::finish(NetServiceOutcome outcome) {
    {
        std::lock_guard lock(mutex_);
        if (outcome_) return;
        if (abort_.cancelled()) outcome = {NetServiceOutcome::Kind::Aborted, {}};
        outcome_ = std::move(outcome);
    }
    ended_.notify_all();
}

void NetServiceTask::abort() { abort_.cancel(); }

bool NetServiceTask::finished() const {
    std::lock_guard lock(mutex_);
    return outcome_.has_value();
}

NetServiceOutcome NetServiceTask::wait() {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so an outcome stored earlier is not missed.
    ended_.wait(lock, [&] { return outcome_.has_value(); });
    return *outcome_;
}

}  // namespace qv
