// Intrusive reference counting for the heap parts of values.
//
// A VM and its values live on one thread, so the count is a plain integer;
// the few payloads that really cross threads (task and timer states, open
// transactions) keep an atomic shared state of their own inside the box.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace qv {

class HeapObject {
public:
    HeapObject() = default;
    HeapObject(const HeapObject&) = delete;
    HeapObject& operator=(const HeapObject&) = delete;
    virtual ~HeapObject() = default;

    void retain() noexcept { ++ref_count_; }
    void release() noexcept {
        if (--ref_count_ == 0) delete this;
    }
    std::uint32_t ref_count() const noexcept { return ref_count_; }

private:
    std::uint32_t ref_count_ = 0;
};

// A heap part that the cycle test walks into (value_reach.cpp): containers,
// closures, cells, bound methods, the methods a class's instances share. Its
// visit mark sits in the padding after the count, where records whose first
// member is 8-byte aligned leave room, so the record keeps its size.
class WalkedHeapObject : public HeapObject {
public:
    // False when the walk numbered `walk` (never 0) has entered this part
    // already, else marks it entered. Each walk has a number no other walk
    // of the process has had, so a mark left by an earlier walk, or by
    // another thread's, never passes for this one's.
    bool enter_walk(std::uint32_t walk) const noexcept {
        if (walk_mark_.load(std::memory_order_relaxed) == walk) return false;
        walk_mark_.store(walk, std::memory_order_relaxed);
        return true;
    }

private:
    mutable std::atomic<std::uint32_t> walk_mark_{0};
};
static_assert(sizeof(WalkedHeapObject) == sizeof(HeapObject), "the visit mark lives in the count's padding");

// Owning pointer to a HeapObject subclass. T may be incomplete where a Ref<T>
// is only declared, but must be complete where one is copied or destroyed.
template <class T>
class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    explicit Ref(T* p) noexcept : p_(p) {
        if (p_) p_->retain();
    }
    Ref(const Ref& o) noexcept : p_(o.p_) {
        if (p_) p_->retain();
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U>
    Ref(const Ref<U>& o) noexcept : p_(o.get()) {
        if (p_) p_->retain();
    }
    ~Ref() {
        if (p_) p_->release();
    }
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool operator==(const Ref& o) const noexcept { return p_ == o.p_; }

    // Gives up ownership without releasing.
    T* leak() noexcept { return std::exchange(p_, nullptr); }

private:
    T* p_ = nullptr;
};

template <class T, class... Args>
Ref<T> make_ref(Args&&... args) {
    return Ref<T>(new T(std::forward<Args>(args)...));
}

}  // namespace qv
