#include "vm/siphash.h"

#include <bit>

namespace qv {
namespace {

inline void sip_round(std::uint64_t (&v)[4]) noexcept {
    v[0] += v[1];
    v[1] = std::rotl(v[1], 13);
    v[1] ^= v[0];
    v[0] = std::rotl(v[0], 32);
    v[2] += v[3];
    v[3] = std::rotl(v[3], 16);
    v[3] ^= v[2];
    v[0] += v[3];
    v[3] = std::rotl(v[3], 21);
    v[3] ^= v[0];
    v[2] += v[1];
    v[1] = std::rotl(v[1], 17);
    v[1] ^= v[2];
    v[2] = std::rotl(v[2], 32);
}

// One compression round per word, three finalisation rounds.
inline void absorb(std::uint64_t (&v)[4], std::uint64_t word) noexcept {
    v[3] ^= word;
    sip_round(v);
    v[0] ^= word;
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept
    : v_{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
         k1 ^ 0x7465646279746573ull} {}

void SipHasher13::write(std::string_view bytes) noexcept {
    length_ += bytes.size();
    std::size_t i = 0;
    // Complete a word left unfinished by the previous write.
    while (tail_bytes_ != 0 && i < bytes.size()) {
        tail_ |= std::uint64_t{static_cast<unsigned char>(bytes[i++])} << (8 * tail_bytes_);
        if (++tail_bytes_ == 8) {
            absorb(v_, tail_);
            tail_ = 0;
            tail_bytes_ = 0;
        }
    }
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word = 0;
        for (unsigned k = 0; k < 8; ++k) word |= std::uint64_t{static_cast<unsigned char>(bytes[i + k])} << (8 * k);
        absorb(v_, word);
    }
    for (; i < bytes.size(); ++i) tail_ |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * tail_bytes_++);
}

std::uint64_t SipHasher13::finish() const noexcept {
    std::uint64_t v[4] = {v_[0], v_[1], v_[2], v_[3]};
    absorb(v, tail_ | (length_ << 56));
    v[2] ^= 0xff;
    for (int r = 0; r < 3; ++r) sip_round(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

std::uint64_t text_fingerprint(std::string_view text) noexcept {
    SipHasher13 h;
    h.write(text);
    h.write("\xFF");
    return h.finish();
}

}  // namespace qv
