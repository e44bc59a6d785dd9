// The state a background task shares between the Vm that started it and the
// executor thread that runs it: pending with its completion subscriptions,
// then finished for good with its outcome.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lang/result.h"
#include "runtime/channel.h"
#include "runtime/value_snapshot.h"

namespace qv {

// How a task ended; immutable once made and shared by every reader, each
// restoring its own copy.
struct TaskOutcome {
    enum class Kind { Success, Thrown, Failed };
    Kind kind = Kind::Failed;
    ValueSnapshot value;  // Success: the result; Thrown: the thrown value
    std::string message;  // Failed

    static TaskOutcome success(ValueSnapshot v) { return {Kind::Success, std::move(v), {}}; }
    static TaskOutcome thrown(ValueSnapshot v) { return {Kind::Thrown, std::move(v), {}}; }
    static TaskOutcome failed(std::string text) { return {Kind::Failed, {}, std::move(text)}; }
};
using SharedTaskOutcome = std::shared_ptr<const TaskOutcome>;

using AliveFlag = std::shared_ptr<std::atomic<bool>>;

// Whoever waits for the task without blocking: `id` is posted on `sender`
// when the task finishes, unless the subscriber has cleared `alive`.
struct TaskSubscription {
    std::weak_ptr<IdChannel> sender;  // expired once the receiving side is gone
    AliveFlag alive;
    std::uint64_t id = 0;
};

inline constexpr std::size_t kTaskSubscriptionLimit = 1024;

struct TaskHandle {
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<TaskSubscription> subscriptions;  // while pending
    SharedTaskOutcome outcome;                    // set once: finished
};

bool task_handle_is_done(TaskHandle& handle);
// Blocks until the task has finished.
SharedTaskOutcome task_handle_wait(TaskHandle& handle);
// Null while the task is pending.
SharedTaskOutcome task_handle_try_outcome(TaskHandle& handle);
// The new subscription's alive flag; none when the task has already finished
// (nothing is registered); an error beyond kTaskSubscriptionLimit live ones.
Result<std::optional<AliveFlag>> task_handle_subscribe(TaskHandle& handle, std::uint64_t id,
                                                       std::weak_ptr<IdChannel> sender);
// Sets the outcome, wakes the waiters and posts to the live subscribers.
void task_handle_finish(TaskHandle& handle, TaskOutcome outcome);

}  // namespace qv
