// A process-wide state behind one lock that remembers a failure: an
// exception that escapes while the lock is held may have left the state half
// changed, so the state is marked poisoned and every later user is refused
// with the state's own message.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace qv {

template <class T>
class GuardedState {
public:
    // The locked state; it poisons the state when it is released while an
    // exception thrown after the lock was taken unwinds.
    class Guard {
    public:
        explicit Guard(GuardedState& owner) : owner_(&owner), lock_(owner.mutex_) {}
        Guard(Guard&& other) noexcept = default;
        ~Guard() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        T* operator->() const noexcept { return &owner_->state_; }
        T& operator*() const noexcept { return owner_->state_; }
        void unlock() { lock_.unlock(); }

    private:
        GuardedState* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_ = std::uncaught_exceptions();
    };

    template <class... Args>
    explicit GuardedState(Args&&... args) : state_(std::forward<Args>(args)...) {}

    // None when the state is poisoned.
    std::optional<Guard> lock() {
        Guard guard(*this);
        if (poisoned_) return std::nullopt;
        return std::optional<Guard>(std::move(guard));
    }

    // For tests of the refusals.
    void poison_for_test() {
        std::lock_guard lock(mutex_);
        poisoned_ = true;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;  // written and read under mutex_
    T state_;
};

}  // namespace qv
