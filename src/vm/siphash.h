// SipHash-1-3, the keyed hash the compiled-file cache fingerprints file texts
// with (and runtime identifiers are made of), fed in pieces.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv {

class SipHasher13 {
public:
    explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;
    void write(std::string_view bytes) noexcept;
    // The hash of everything written so far; the hasher is left unchanged.
    std::uint64_t finish() const noexcept;

private:
    std::uint64_t v_[4];
    std::uint64_t tail_ = 0;     // the bytes of an unfinished word, low byte first
    unsigned tail_bytes_ = 0;    // how many of them
    std::uint64_t length_ = 0;   // bytes written in all
};

// The cache's fingerprint of a file text: SipHash-1-3 with the all-zero key
// over the text's bytes followed by the single byte 0xFF.
std::uint64_t text_fingerprint(std::string_view text) noexcept;

}  // namespace qv
