// The protection layer under the credentials: secret bytes that clear
// themselves, and AES-256-GCM sealing bound to its key and context.
#include <gtest/gtest.h>

#include "platform/protection/sealed_secret.h"
#include "platform/protection/secret_bytes.h"

namespace qv {
namespace {

// The steps build on one another: the bytes that survive the truncation are the ones moved, and
// the moved object is then overwritten and cleared.
TEST(SecretBytes, GrowsTruncatesAndMoves) {
    SecretBytes bytes;
    for (int i = 0; i < 100; ++i) bytes.append("0123456789");
    EXPECT_EQ(bytes.size(), 1000u);
    bytes.truncate(3);
    EXPECT_EQ(bytes.view(), "012");
    SecretBytes moved(std::move(bytes));
    EXPECT_EQ(moved.view(), "012");
    // A moved-from SecretBytes must be empty, so no second copy of the secret stays behind.
    EXPECT_TRUE(bytes.empty());
    // overwrite(4) drops the old "012" and sets the size to 4 before the caller fills the room.
    char* room = moved.overwrite(4);
    std::copy_n("abcd", 4, room);
    EXPECT_EQ(moved.view(), "abcd");
    moved.clear();
    EXPECT_TRUE(moved.empty());
}

TEST(SealedSecret, OpensOnlyWithItsKeyAndContext) {
    const std::string key(kSealKeyBytes, 'k');
    std::string sealed;
    ASSERT_EQ(seal_secret(key, "app:id", "the secret", sealed), "");
    // GCM adds no padding, so the 10 bytes of "the secret" stay 10 between nonce and tag.
    EXPECT_EQ(sealed.size(), kSealNonceBytes + 10 + kSealTagBytes);
    EXPECT_EQ(sealed.find("the secret"), std::string::npos);
    std::string again;
    ASSERT_EQ(seal_secret(key, "app:id", "the secret", again), "");
    EXPECT_NE(sealed, again);  // a fresh nonce each time
    SecretBytes plain;
    ASSERT_TRUE(open_sealed_secret(key, "app:id", sealed, plain));
    EXPECT_EQ(plain.view(), "the secret");
    std::string tampered = sealed;
    // The first byte after the nonce is ciphertext; one flipped bit there must fail the tag check.
    tampered[kSealNonceBytes] ^= 1;
    const struct {
        std::string key, context, sealed;
    } refused[] = {
        {std::string(kSealKeyBytes, 'x'), "app:id", sealed},
        {key, "app:other", sealed},
        {key, "app:id", tampered},
        {key, "app:id", sealed.substr(0, sealed.size() - 1)},
        {key, "app:id", ""},
        {key.substr(1), "app:id", sealed},
    };
    for (const auto& c : refused) {
        // On the first pass plain still holds the secret opened above, so a refusal must also
        // clear old output.
        EXPECT_FALSE(open_sealed_secret(c.key, c.context, c.sealed, plain));
        EXPECT_TRUE(plain.empty());
    }
    EXPECT_NE(seal_secret("short", "", "x", sealed), "");
}

}  // namespace
}  // namespace qv
