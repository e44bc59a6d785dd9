// The bytes of a secret: overwritten with zeros whenever they are let go
// (cleared, moved from, grown or destroyed), so that no copy stays behind in
// freed memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace qv {

// Overwrites `size` bytes at `data` with zeros, in a way the compiler keeps.
void secure_clear(void* data, std::size_t size) noexcept;

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::string_view bytes) { append(bytes); }
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { clear(); }

    void append(std::string_view bytes);
    void push_back(char c) { append(std::string_view(&c, 1)); }
    // Room for `size` bytes to be written at data(), after the held ones are cleared.
    char* overwrite(std::size_t size);
    // Shortens to `size` bytes, clearing the rest.
    void truncate(std::size_t size) noexcept;
    void clear() noexcept;

    std::string_view view() const noexcept { return {data_.get(), size_}; }
    char* data() noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

private:
    void reserve(std::size_t capacity);

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace qv
