// The blocking pool's queue: bounded, sent to without waiting, received by
// the pool's threads in the order sent, with one exception that keeps long
// jobs from holding every thread. A job sent as long (one of a kind that took
// long the last times) is taken only while fewer than `long_limit` long jobs
// run; past that, a thread takes the oldest short job behind it instead, or
// waits for one (or for a long job to end). With `long_limit` at least the
// number of receiving threads the order is the plain one.
//
// The slots are allocated when the queue is made; a send into a full queue
// is refused at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/channel.h"

namespace qv {

template <class T>
class JobQueue {
public:
    struct Taken {
        T job;
        bool long_job;  // the receiver says so at its next recv()
    };

    // At least one slot.
    JobQueue(std::size_t capacity, std::size_t long_limit)
        : slots_(capacity == 0 ? 1 : capacity), long_limit_(long_limit) {}
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // `job` is moved from only when it is sent.
    SendStatus try_send(T&& job, bool long_job) {
        bool wake;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return SendStatus::Closed;
            if (count_ == slots_.size()) return SendStatus::Full;
            // A job that could be taken already had its receiver woken, and
            // whoever takes it wakes the next (take): a burst of sends costs
            // a wake-up per idle receiver instead of one per job.
            wake = waiting_ > 0 && !any_takeable();
            Slot& slot = at(count_);
            slot.job.emplace(std::move(job));
            slot.long_job = long_job;
            ++count_;
            if (!long_job) ++short_queued_;
            wake = wake && any_takeable();
        }
        // Every waiting thread answers to the same rule: one of them can take
        // this job if any can.
        if (wake) ready_.notify_one();
        return SendStatus::Sent;
    }

    // Waits for a job this thread may take; none once the queue is closed
    // and empty. `after_long_job`: the job this thread took last was a long
    // one, and has ended (its place goes to this thread's next job, so no
    // other receiver needs waking for it).
    std::optional<Taken> recv(bool after_long_job = false) {
        std::unique_lock lock(mutex_);
        if (after_long_job) --long_running_;
        for (;;) {
            if (std::optional<std::size_t> index = takeable()) return take(lock, *index);
            if (closed_ && count_ == 0) return std::nullopt;
            ++waiting_;
            ready_.wait(lock);
            --waiting_;
        }
    }

    // Later sends are refused; jobs already queued can still be received.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    struct Slot {
        std::optional<T> job;
        bool long_job = false;
    };

    Slot& at(std::size_t index) noexcept { return slots_[(head_ + index) % slots_.size()]; }

    bool any_takeable() noexcept {
        return short_queued_ > 0 || (count_ > 0 && long_running_ < long_limit_);
    }
    // The index of the job to take next, if any may be taken now.
    std::optional<std::size_t> takeable() {
        if (count_ == 0) return std::nullopt;
        if (!at(0).long_job || long_running_ < long_limit_) return 0;
        if (short_queued_ == 0) return std::nullopt;
        for (std::size_t i = 1; i < count_; ++i)
            if (!at(i).long_job) return i;
        return std::nullopt;
    }

    // Takes the job at `index` (the ones before it move up) and unlocks;
    // wakes another receiver when another may be taken.
    std::optional<Taken> take(std::unique_lock<std::mutex>& lock, std::size_t index) {
        Taken taken{std::move(*at(index).job), at(index).long_job};
        for (std::size_t i = index; i > 0; --i) std::swap(at(i), at(i - 1));
        at(0).job.reset();
        head_ = (head_ + 1) % slots_.size();
        --count_;
        if (taken.long_job) ++long_running_;
        else --short_queued_;
        const bool more = waiting_ > 0 && any_takeable();
        lock.unlock();
        if (more) ready_.notify_one();
        return taken;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<Slot> slots_;
    const std::size_t long_limit_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::size_t short_queued_ = 0;
    std::size_t long_running_ = 0;
    std::size_t waiting_ = 0;
    bool closed_ = false;
};

}  // namespace qv
