/*
 * Keeps a secret in one heap block whose whole capacity is wiped before it is freed. Growth moves
 * the bytes to a new block and wipes the old one, while shortening wipes the cut tail at once.
 */
#include "platform/protection/secret_bytes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace qv {

void secure_clear(void* data, std::size_t size) noexcept {
    if (data && size) OPENSSL_cleanse(data, size);
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)), capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        // Must come first: assigning the pointer would free the old block unwiped.
        clear();
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void SecretBytes::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    auto grown = std::make_unique<char[]>(capacity);
    if (size_) std::memcpy(grown.get(), data_.get(), size_);
    secure_clear(data_.get(), capacity_);
    data_ = std::move(grown);
    capacity_ = capacity;
}

void SecretBytes::append(std::string_view bytes) {
    if (bytes.empty()) return;
    // Doubling keeps copies few: single-byte appends grow the capacity 1, 2, 4, 8. `bytes` must
    // not view this object's own block, which growth frees.
    if (size_ + bytes.size() > capacity_) reserve(std::max(size_ + bytes.size(), capacity_ * 2));
    std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

char* SecretBytes::overwrite(std::size_t size) {
    // Wipes the old bytes and leaves reserve nothing to copy. The returned pointer holds until the
    // next growth, move or clear.
    truncate(0);
    reserve(size);
    size_ = size;
    return data_.get();
}

void SecretBytes::truncate(std::size_t size) noexcept {
    if (size >= size_) return;
    secure_clear(data_.get() + size, size_ - size);
    size_ = size;
}

void SecretBytes::clear() noexcept {
    secure_clear(data_.get(), capacity_);
    data_.reset();
    size_ = 0;
    capacity_ = 0;
}

}  // namespace qv
