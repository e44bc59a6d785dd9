/*
 * Gathers input bytes into eight-byte little-endian words, mixes each full word into four state
 * words, and folds in the unfinished word and the length when a result is asked for.
 */
#include "vm/siphash.h"

#include <bit>

namespace qv {
namespace {

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() noexcept {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

void SipHasher13::compress(std::uint64_t m) noexcept {
    State s{v0_, v1_, v2_, v3_ ^ m};
    s.round();
    v0_ = s.v0 ^ m;
    v1_ = s.v1;
    v2_ = s.v2;
    v3_ = s.v3;
}

void SipHasher13::write(std::span<const std::uint8_t> bytes) noexcept {
    length_ += bytes.size();
    for (std::uint8_t b : bytes) {
        // The widening comes before the shift, which reaches 56 bits; bytes 01 02 give tail_
        // 0x0201.
        tail_ |= std::uint64_t{b} << (8 * ntail_);
        if (++ntail_ == 8) {
            compress(tail_);
            tail_ = 0;
            ntail_ = 0;
        }
    }
}

std::uint64_t SipHasher13::finish() const noexcept {
    // tail_ holds at most seven bytes here, so the top byte is free for the length modulo 256. The
    // rounds run on a copy of the state.
    const std::uint64_t b = (length_ & 0xff) << 56 | tail_;
    State s{v0_, v1_, v2_, v3_ ^ b};
    s.round();
    s.v0 ^= b;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace qv
