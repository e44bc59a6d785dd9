// A bounded queue between threads: any thread sends without waiting, any
// thread receives, waiting as long as it is told to.
//
// The slots are allocated when the channel is made; a send into a full
// channel is refused at once rather than waiting for room.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

enum class SendStatus { Sent, Full, Closed };

template <class T>
class BoundedChannel {
public:
    using Clock = std::chrono::steady_clock;

    // At least one slot.
    explicit BoundedChannel(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}
    BoundedChannel(const BoundedChannel&) = delete;
    BoundedChannel& operator=(const BoundedChannel&) = delete;

    std::size_t capacity() const noexcept { return slots_.size(); }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return count_;
    }

    // `value` is moved from only when it is sent.
    SendStatus try_send(T&& value) {
        bool was_empty;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return SendStatus::Closed;
            if (count_ == slots_.size()) return SendStatus::Full;
            slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
            was_empty = count_++ == 0;
        }
        // Values sent behind others wake no one: whoever takes one wakes the
        // next receiver (take_locked), so a burst of sends costs a wake-up
        // per busy receiver instead of one per value.
        if (was_empty) ready_.notify_one();
        return SendStatus::Sent;
    }
    SendStatus try_send(const T& value) {
        T copy(value);
        return try_send(std::move(copy));
    }

    std::optional<T> try_recv() {
        std::unique_lock lock(mutex_);
        return take_locked(lock);
    }

    // Waits for a value; none once the channel is closed and empty.
    std::optional<T> recv() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return count_ > 0 || closed_; });
        return take_locked(lock);
    }

    // Waits for a value until `deadline`; none when it passes first, or once
    // the channel is closed and empty.
    std::optional<T> recv_until(Clock::time_point deadline) {
        if (deadline == Clock::time_point::max()) return recv();
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [&] { return count_ > 0 || closed_; });
        return take_locked(lock);
    }

    // Closed, and nothing left to receive.
    bool finished() const {
        std::lock_guard lock(mutex_);
        return closed_ && count_ == 0;
    }

    // Later sends are refused; values already queued can still be received.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    // Takes the oldest value and unlocks; wakes another receiver when values remain.
    std::optional<T> take_locked(std::unique_lock<std::mutex>& lock) {
        if (count_ == 0) return std::nullopt;
        std::optional<T>& slot = slots_[head_];
        std::optional<T> value = std::move(slot);
        slot.reset();
        head_ = (head_ + 1) % slots_.size();
        const bool more = --count_ > 0;
        lock.unlock();
        if (more) ready_.notify_one();
        return value;
    }

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool closed_ = false;
};

// The channels that carry numbers to a Vm: fired timers, finished tasks.
class IdChannel final : public BoundedChannel<std::uint64_t> {
public:
    using BoundedChannel::BoundedChannel;
};

}  // namespace qv
