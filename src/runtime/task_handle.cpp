/*
 * Holds a task's finish state and hands it from the executor thread to those who wait, poll or
 * subscribe. The handle's mutex guards the outcome and the subscription list, and a non-null
 * outcome is the one sign that the task has finished. Finishing takes the list and sets the
 * outcome in one locked step, so a subscriber is either in the list that gets posted or is told
 * that the task was already done.
 */
#include "runtime/task_handle.h"

namespace qv {

bool task_handle_is_done(TaskHandle& handle) {
    std::lock_guard lock(handle.mutex);
    return handle.outcome != nullptr;
}

SharedTaskOutcome task_handle_wait(TaskHandle& handle) {
    std::unique_lock lock(handle.mutex);
    handle.finished.wait(lock, [&] { return handle.outcome != nullptr; });
    return handle.outcome;
}

SharedTaskOutcome task_handle_try_outcome(TaskHandle& handle) {
    std::lock_guard lock(handle.mutex);
    return handle.outcome;
}

Result<std::optional<AliveFlag>> task_handle_subscribe(TaskHandle& handle, std::uint64_t id,
                                                       std::weak_ptr<IdChannel> sender) {
    auto alive = std::make_shared<std::atomic<bool>>(true);
    std::lock_guard lock(handle.mutex);
    if (handle.outcome) return std::optional<AliveFlag>();
    // Cancelled subscriptions go first, so that only those still alive count towards the limit.
    std::erase_if(handle.subscriptions, [](const TaskSubscription& s) { return !s.alive->load(); });
    if (handle.subscriptions.size() >= kTaskSubscriptionLimit)
        return fail("Task completion subscriptions exceed the limit of " + std::to_string(kTaskSubscriptionLimit));
    handle.subscriptions.push_back({std::move(sender), alive, id});
    return std::optional<AliveFlag>(std::move(alive));
}

void task_handle_finish(TaskHandle& handle, TaskOutcome outcome) {
    // Built before the lock is taken, so the mutex is not held for the allocation.
    auto shared = std::make_shared<const TaskOutcome>(std::move(outcome));
    std::vector<TaskSubscription> taken;
    {
        std::lock_guard lock(handle.mutex);
        taken.swap(handle.subscriptions);
        handle.outcome = std::move(shared);
    }
    handle.finished.notify_all();
    // Posted after unlocking: a subscriber that registers meanwhile finds
    // the task finished and posts for itself.
    for (const TaskSubscription& s : taken) {
        if (!s.alive->load()) continue;
        if (auto channel = s.sender.lock()) (void)channel->try_send(s.id);
    }
}

}  // namespace qv
