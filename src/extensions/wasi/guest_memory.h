// A view of a guest's linear memory for the host functions: every access
// names a guest pointer and a length, and is refused unless the whole range
// lies inside the memory, so no guest value can make the host touch bytes
// outside it. Values are little-endian, as WebAssembly stores them.
//
// Written in the common subset of C++17 and C++20: the engine's own sources,
// which are built as C++17, use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace qv::wasi {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "guest memory is read as little-endian");

// A checked range of guest bytes.
struct GuestBytes {
    std::uint8_t* ptr = nullptr;
    std::size_t len = 0;
    std::uint8_t* data() const noexcept { return ptr; }
    std::size_t size() const noexcept { return len; }
    bool empty() const noexcept { return len == 0; }
};

class GuestMemory {
public:
    GuestMemory() = default;
    GuestMemory(std::uint8_t* base, std::uint64_t size) : base_(base), size_(size) {}

    std::uint64_t size() const noexcept { return size_; }

    // True when [ptr, ptr + len) lies inside the memory (len may be 0).
    bool contains(std::uint64_t ptr, std::uint64_t len) const noexcept {
        return ptr <= size_ && len <= size_ - ptr;
    }

    // The bytes at [ptr, ptr + len), or nothing when they are not all inside.
    std::optional<GuestBytes> bytes(std::uint64_t ptr, std::uint64_t len) const noexcept {
        if (!contains(ptr, len)) return std::nullopt;
        return GuestBytes{base_ + ptr, static_cast<std::size_t>(len)};
    }

    std::optional<std::string_view> text(std::uint64_t ptr, std::uint64_t len) const noexcept {
        auto b = bytes(ptr, len);
        if (!b) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
    }

    template <class T>
    std::optional<T> load(std::uint64_t ptr) const noexcept {
        if (!contains(ptr, sizeof(T))) return std::nullopt;
        T value;
        std::memcpy(&value, base_ + ptr, sizeof(T));
        return value;
    }

    template <class T>
    bool store(std::uint64_t ptr, T value) const noexcept {
        if (!contains(ptr, sizeof(T))) return false;
        std::memcpy(base_ + ptr, &value, sizeof(T));
        return true;
    }

    bool write(std::uint64_t ptr, const void* data, std::size_t len) const noexcept {
        if (!contains(ptr, len)) return false;
        if (len > 0) std::memcpy(base_ + ptr, data, len);
        return true;
    }
    bool write(std::uint64_t ptr, std::string_view data) const noexcept { return write(ptr, data.data(), data.size()); }

    bool read(std::uint64_t ptr, void* out, std::size_t len) const noexcept {
        if (!contains(ptr, len)) return false;
        if (len > 0) std::memcpy(out, base_ + ptr, len);
        return true;
    }

private:
    std::uint8_t* base_ = nullptr;
    std::uint64_t size_ = 0;
};

}  // namespace qv::wasi
