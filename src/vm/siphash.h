// SipHash-1-3 (one compression round, three finalisation rounds) over a
// stream of bytes, the hash behind the runtime identifier.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qv {

class SipHasher13 {
public:
    SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept;

    void write(std::span<const std::uint8_t> bytes) noexcept;
    void write(std::string_view text) noexcept {
        write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    // The hash of everything written so far; the hasher can go on.
    std::uint64_t finish() const noexcept;

private:
    void compress(std::uint64_t m) noexcept;

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;   // bytes not yet compressed, little-endian
    std::uint32_t ntail_ = 0;  // how many
    std::uint64_t length_ = 0;
};

}  // namespace qv
