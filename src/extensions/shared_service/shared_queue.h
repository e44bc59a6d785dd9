// A worker's queue of shared calls: bounded, any thread puts without
// waiting, its one worker takes, waiting as long as needed. Room is taken as
// calls arrive, not reserved up front: a service's queues together hold no
// more than its `queue_limit` counted calls, however many workers it has.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "extensions/shared_service/shared_reply.h"
#include "runtime/channel.h"

namespace qv {

class SharedQueue {
public:
    explicit SharedQueue(std::size_t capacity) : capacity_(capacity) {}

    // `call` is moved from only when it is sent.
    SendStatus try_send(SharedCall&& call) {
        bool was_empty;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return SendStatus::Closed;
            if (calls_.size() >= capacity_) return SendStatus::Full;
            was_empty = calls_.empty();
            calls_.push_back(std::move(call));
        }
        // Its one receiver sleeps only on an empty queue.
        if (was_empty) ready_.notify_one();
        return SendStatus::Sent;
    }

    // The oldest call; none once the queue is closed and empty.
    std::optional<SharedCall> recv() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !calls_.empty() || closed_; });
        if (calls_.empty()) return std::nullopt;
        std::optional<SharedCall> call(std::move(calls_.front()));
        calls_.pop_front();
        return call;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

    // Later sends are refused; the calls already queued are still taken.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<SharedCall> calls_;
    bool closed_ = false;
};

}  // namespace qv
