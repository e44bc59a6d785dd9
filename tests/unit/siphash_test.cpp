// SipHash-1-3 against outputs of OpenSSL's SIPHASH with one compression and
// three finalisation rounds (key 00..0f), fed whole and in pieces.
#include <gtest/gtest.h>

#include "vm/compile_cache_state.h"
#include "vm/siphash.h"

namespace qv {
namespace {

TEST(SipHash13, MatchesReferenceOutputs) {
    struct Case {
        std::string_view message;
        std::uint64_t hash;
    } cases[] = {
        {"", 0xABAC0158050FC4DCull},
        {"a", 0x1C2697AB786A6237ull},
        {"abcdefg", 0x639B490CABA831BBull},            // one byte short of a word
        {"abcdefgh", 0x12D8C08C2EE9E620ull},           // one whole word
        {"abcdefghijklmnopq", 0xABE8494AF38E15CFull},  // two words and one byte
    };
    for (const Case& c : cases) {
        for (std::size_t split = 0; split <= c.message.size(); ++split) {
            SipHasher13 h(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull);
            h.write(c.message.substr(0, split));
            h.write(c.message.substr(split));
            EXPECT_EQ(h.finish(), c.hash) << c.message << " split at " << split;
        }
    }
}

TEST(SipHash13, FingerprintIsTheZeroKeyHashOfTextAndFF) {
    // openssl mac -macopt hexkey:00000000000000000000000000000000 -macopt size:8
    //   -macopt c-rounds:1 -macopt d-rounds:3 SIPHASH  over "hello" 0xFF
    EXPECT_EQ(text_fingerprint("hello"), 0xE037876B880B8ED9ull);
    EXPECT_NE(text_fingerprint("hello"), text_fingerprint("hellp"));
}

}  // namespace
}  // namespace qv
