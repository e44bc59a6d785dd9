// A connection's bounded queue of outgoing messages: many senders (the
// connection's table entry, script threads sending, the connection's own
// tasks) and one consumer, its write task. A put never waits: it is queued,
// refused because the queue is full, or refused because the consumer is gone.
// The consumer sees the end of the queue once every sender is released and
// the queue is empty.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qv {

enum class WriteQueueOutcome { Queued, Full, Closed };

namespace write_queue_detail {

template <class T>
struct Shared {
    explicit Shared(std::size_t c) : capacity(c == 0 ? 1 : c) {}
    std::mutex mutex;
    std::deque<T> items;
    const std::size_t capacity;
    std::size_t senders = 0;
    bool consumer_gone = false;
    std::function<void()> ready;  // the consumer's wait for an item or the end
};

}  // namespace write_queue_detail

template <class T>
class WriteQueueSender {
public:
    WriteQueueSender() = default;
    explicit WriteQueueSender(std::shared_ptr<write_queue_detail::Shared<T>> shared) : shared_(std::move(shared)) {
        if (shared_) add();
    }
    WriteQueueSender(const WriteQueueSender& other) : shared_(other.shared_) {
        if (shared_) add();
    }
    WriteQueueSender(WriteQueueSender&& other) noexcept = default;
    WriteQueueSender& operator=(WriteQueueSender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~WriteQueueSender() { release(); }

    // Puts `message` at the tail without waiting; left as it was unless queued.
    WriteQueueOutcome try_send(T& message) const {
        if (!shared_) return WriteQueueOutcome::Closed;
        std::function<void()> ready;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->consumer_gone) return WriteQueueOutcome::Closed;
            if (shared_->items.size() >= shared_->capacity) return WriteQueueOutcome::Full;
            shared_->items.push_back(std::move(message));
            ready = std::move(shared_->ready);
            shared_->ready = nullptr;
        }
        if (ready) ready();
        return WriteQueueOutcome::Queued;
    }

private:
    void add() {
        std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
    }
    void release() {
        if (!shared_) return;
        std::function<void()> ready;
        {
            std::lock_guard lock(shared_->mutex);
            if (--shared_->senders == 0) {
                ready = std::move(shared_->ready);
                shared_->ready = nullptr;
            }
        }
        if (ready) ready();
        shared_.reset();
    }

    std::shared_ptr<write_queue_detail::Shared<T>> shared_;
};

template <class T>
class WriteQueueReceiver {
public:
    WriteQueueReceiver() = default;
    explicit WriteQueueReceiver(std::shared_ptr<write_queue_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
    WriteQueueReceiver(WriteQueueReceiver&&) noexcept = default;
    WriteQueueReceiver& operator=(WriteQueueReceiver&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~WriteQueueReceiver() { close(); }

    // The oldest item, if any.
    std::optional<T> try_take() {
        std::lock_guard lock(shared_->mutex);
        if (shared_->items.empty()) return std::nullopt;
        std::optional<T> item(std::move(shared_->items.front()));
        shared_->items.pop_front();
        return item;
    }
    // No item is left and no sender remains: nothing more will come.
    bool ended() {
        std::lock_guard lock(shared_->mutex);
        return shared_->items.empty() && shared_->senders == 0;
    }
    // Calls `ready` once, when an item is there or the queue has ended (at
    // once, on this thread, when that holds already; else on the thread that
    // sends or releases the last sender). One wait at a time.
    void when_ready(std::function<void()> ready) {
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->items.empty() && shared_->senders > 0) {
                shared_->ready = std::move(ready);
                return;
            }
        }
        ready();
    }

    // The consumer leaves: later puts are refused and queued items dropped.
    void close() {
        if (!shared_) return;
        std::deque<T> dropped;
        std::function<void()> ready;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->consumer_gone = true;
            dropped.swap(shared_->items);
            ready = std::move(shared_->ready);
            shared_->ready = nullptr;
        }
        shared_.reset();
    }

private:
    std::shared_ptr<write_queue_detail::Shared<T>> shared_;
};

template <class T>
std::pair<WriteQueueSender<T>, WriteQueueReceiver<T>> make_write_queue(std::size_t capacity) {
    auto shared = std::make_shared<write_queue_detail::Shared<T>>(capacity);
    return {WriteQueueSender<T>(shared), WriteQueueReceiver<T>(shared)};
}

// The non-waiting put every connection's senders use.
template <class T>
WriteQueueOutcome write_queue_try_send(const WriteQueueSender<T>& sender, T& message) {
    return sender.try_send(message);
}

}  // namespace qv
