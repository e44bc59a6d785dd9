// Intrusive reference counting for the heap parts of values.
//
// A VM and its values live on one thread, so the count is a plain integer;
// the few payloads that really cross threads (task and timer states, open
// transactions) keep an atomic shared state of their own inside the box.
#pragma once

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
