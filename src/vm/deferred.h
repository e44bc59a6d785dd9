// A value made only when it is needed, such as the error of a run that
// usually ends without one. An empty Deferred costs one flag: an empty
// std::optional of a large type may be written out in full (the compiler
// zeroes its storage), which a loop entered once per call pays every time.
#pragma once

#include <new>
#include <utility>

namespace qv {

template <class T>
class Deferred {
public:
    Deferred() noexcept {}  // user-provided: the storage is left as it is
    Deferred(const Deferred&) = delete;
    Deferred& operator=(const Deferred&) = delete;
    ~Deferred() { reset(); }

    Deferred& operator=(T&& v) {
        if (has_) {
            get() = std::move(v);
        } else {
            ::new (static_cast<void*>(storage_)) T(std::move(v));
            has_ = true;
        }
        return *this;
    }
    Deferred& operator=(const T& v) { return *this = T(v); }
    void reset() noexcept {
        if (has_) {
            get().~T();
            has_ = false;
        }
    }

    explicit operator bool() const noexcept { return has_; }
    T& operator*() noexcept { return get(); }
    T* operator->() noexcept { return &get(); }

private:
    T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }

    alignas(T) unsigned char storage_[sizeof(T)];
    bool has_ = false;
};

}  // namespace qv
