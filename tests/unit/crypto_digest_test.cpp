// SHA-2 and HMAC against the published test vectors (FIPS 180-4 examples,
// RFC 4231), and the form of random UUIDs.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "libs/crypto/digests.h"

namespace qv {
namespace {

std::string repeated(char c, std::size_t n) { return std::string(n, c); }

// Folds a failure into the returned text, so that it shows up in the comparison. The prefix can
// never equal a hex digest.
std::string sha(ShaKind kind, const std::string& data) {
    auto r = sha_hex(kind, data);
    return r ? *r : "error: " + r.error();
}

TEST(CryptoDigests, ShaTestVectors) {
    struct Case {
        std::string data;
        const char* sha256;
        const char* sha512;
    };
    // The 56-byte message sits on a padding edge of SHA-256: with the marker byte and the 8-byte
    // length it needs 65 bytes, one more than a block, so a second block is hashed. The million
    // letters run through 15625 blocks of 64 bytes.
    const Case cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
         "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
         "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
        {repeated('a', 1'000'000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
         "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    for (const Case& c : cases) {
        // A failure prints the length, not the data, which may be a million bytes.
        EXPECT_EQ(sha(ShaKind::Sha256, c.data), c.sha256) << c.data.size();
        EXPECT_EQ(sha(ShaKind::Sha512, c.data), c.sha512) << c.data.size();
    }
    // The same padding edge for SHA-512: 112 bytes, a marker byte and a 16-byte length make 129,
    // one over its 128-byte block.
    EXPECT_EQ(sha(ShaKind::Sha512, "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
              "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
              "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909");
}

TEST(CryptoDigests, HmacRfc4231) {
    std::string key4;
    // Builds the 25 bytes 0x01 to 0x19 in rising order.
    for (char c = 0x01; c <= 0x19; ++c) key4 += c;
    struct Case {
        std::string key;
        std::string data;
        const char* sha256;  // case 5 gives only the first 128 bits
        const char* sha512;
    };
    // The order follows the RFC's numbering, which the failure messages count along with. The
    // 131-byte keys are longer than both blocks, 64 and 128 bytes, so each hash takes the path
    // that shortens the key.
    const Case cases[] = {
        {repeated('\x0b', 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
         "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
         "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {repeated('\xaa', 20), repeated('\xdd', 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39"
         "bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
        {key4, repeated('\xcd', 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3db"
         "a91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
        {repeated('\x0c', 20), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b",
         "415fad6271580a531d4179bc891d87a6"},
        // Keys longer than the block are hashed first.
        {repeated('\xaa', 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
         "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
        {repeated('\xaa', 131),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944"
         "b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
    };
    int number = 1;
    for (const Case& c : cases) {
        auto h256 = hmac_hex(ShaKind::Sha256, c.key, c.data);
        auto h512 = hmac_hex(ShaKind::Sha512, c.key, c.data);
        // Both results are dereferenced next, so a failure of either has to end the test here.
        ASSERT_TRUE(h256.ok() && h512.ok()) << number;
        // The full length is checked apart because the comparison below is by prefix only: the
        // shortened case 5 lists 32 hex digits, and a cut-off MAC would pass there unnoticed.
        EXPECT_EQ(h256->size(), 64u);
        EXPECT_EQ(h512->size(), 128u);
        EXPECT_TRUE(h256->starts_with(c.sha256)) << "case " << number;
        EXPECT_TRUE(h512->starts_with(c.sha512)) << "case " << number;
        ++number;
    }
}

TEST(CryptoDigests, HmacTakesTheEmptyKey) {
    // An empty key is valid in HMAC, which pads it with zeros to a whole block.
    auto h = hmac_hex(ShaKind::Sha256, "", "");
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_EQ(*h, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    // A default string_view has a null data pointer, while the "" above points at a real
    // terminator. Both must be taken as a key of length zero and not as a missing key.
    auto h512 = hmac_hex(ShaKind::Sha512, std::string_view(), "");
    ASSERT_TRUE(h512.ok()) << h512.error();
    EXPECT_EQ(h512->size(), 128u);
}

TEST(CryptoDigests, APreparedKeyGivesTheSameMacs) {
    // Keys shorter than, equal to and longer than each hash's block, and the empty one.
    for (const std::size_t key_size : {0, 20, 64, 65, 128, 131}) {
        const std::string key = repeated('\x0b', key_size);
        for (const ShaKind kind : {ShaKind::Sha256, ShaKind::Sha512}) {
            // Made once for each key and hash, then used for all three messages, so mac() must
            // leave the prepared state as it found it. A state used up by the first message would
            // show in the second.
            auto prepared = HmacKey::make(kind, key);
            ASSERT_TRUE(prepared.ok()) << prepared.error();
            for (const std::string_view data : {std::string_view(), std::string_view("Hi There"),
                                                std::string_view("twice, the same state serves again")}) {
                // The one-shot function is the reference here: it takes the raw key anew for each
                // message.
                auto once = hmac_bytes(kind, key, data);
                auto mac = prepared->mac(data);
                ASSERT_TRUE(once.ok() && mac.ok());
                EXPECT_EQ(*mac, *once) << key_size << " " << data;
            }
        }
    }
}

// The text is 36 characters in groups of 8, 4, 4, 4 and 12, which puts the dashes at 8, 13, 18 and
// 23.
TEST(CryptoDigests, UuidsAreVersion4WithTheRfc4122Variant) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto u = uuid_v4_text();
        ASSERT_TRUE(u.ok()) << u.error();
        const std::string& s = *u;
        ASSERT_EQ(s.size(), 36u);
        for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(s[at], '-') << s;
        // Position 14 opens the third group and holds the version digit.
        EXPECT_EQ(s[14], '4') << s;
        // Position 19 opens the fourth group. Its top two bits are fixed to 10 by the variant,
        // which leaves 1000 to 1011, the digits 8, 9, a and b.
        EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
        // Letters must be lower case; an upper-case digit fails here.
        EXPECT_EQ(s.find_first_not_of("0123456789abcdef-"), std::string::npos) << s;
        seen.insert(s);
    }
    // The set drops repeats, so 64 entries mean that all were different. With 122 random bits in
    // each, a repeat would point to a broken random source, not to chance.
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace qv
