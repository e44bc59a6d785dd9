/*
 * Seals and opens a secret held in one buffer. Sealing builds that buffer locally and hands it
 * over only once the tag is written, so a failure leaves the caller's string empty. Opening
 * decrypts straight into the caller's self-wiping buffer before the tag is checked, and clears it
 * again if a step fails. Both directions feed the associated text before the body, as GCM
 * requires.
 */
#include "platform/protection/sealed_secret.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "platform/secure_random.h"
#include "platform/os_error.h"

namespace qv {

namespace {

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Reports the earliest entry of OpenSSL's per-thread error queue and empties the rest, so that a
// stale entry is not blamed for a later failure.
std::string library_error(const char* step) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(step) + " failed";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(step) + " failed: " + text;
}

// The EVP update calls take int lengths, so sizes are checked before the casts below.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

std::string seal_secret(std::string_view key, std::string_view associated, std::string_view plain,
                        std::string& sealed) {
    sealed.clear();
    if (key.size() != kSealKeyBytes) return "the protection key has the wrong length";
    if (!fits_int(plain.size()) || !fits_int(associated.size())) return "the secret is too long";
    // GCM adds no padding: a 5-byte secret takes 12 + 5 + 16 = 33 bytes, with the ciphertext at
    // offset 12 and the tag at 17.
    std::string out(kSealNonceBytes + plain.size() + kSealTagBytes, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    // Two seals with the same key and nonce would break GCM, so without fresh random bytes nothing
    // is encrypted.
    if (const int err = secure_random_bytes(nonce, kSealNonceBytes); err != 0)
        return "random nonce failed: " + os_error_text(err);
    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), nonce) != 1)
        return library_error("AES-256-GCM set-up");
    // A null output buffer marks the input as associated data: authenticated, but not encrypted or
    // stored.
    if (!associated.empty() &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(associated), static_cast<int>(associated.size())) != 1)
        return library_error("AES-256-GCM");
    auto* body = nonce + kSealNonceBytes;
    // The tag exists only after the final call, so it is fetched last.
    if (EVP_EncryptUpdate(ctx.get(), body, &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kSealTagBytes, body + plain.size()) != 1)
        return library_error("AES-256-GCM");
    sealed = std::move(out);
    return {};
}

bool open_sealed_secret(std::string_view key, std::string_view associated, std::string_view sealed,
                        SecretBytes& plain) {
    plain.clear();
    if (key.size() != kSealKeyBytes || sealed.size() < kSealNonceBytes + kSealTagBytes || !fits_int(sealed.size()) ||
        !fits_int(associated.size()))
        return false;
    // Cannot wrap, as shorter input was refused above; exactly 28 bytes means an empty secret.
    const std::size_t body_size = sealed.size() - kSealNonceBytes - kSealTagBytes;
    const unsigned char* nonce = bytes(sealed);
    const unsigned char* body = nonce + kSealNonceBytes;
    unsigned char tag[kSealTagBytes];
    std::copy(body + body_size, body + body_size + kSealTagBytes, tag);
    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // One spare byte: the buffer exists even for an empty body.
    auto* out = reinterpret_cast<unsigned char*>(plain.overwrite(body_size + 1));
    // The chain fixes the order: the expected tag must be set before the final call, which
    // compares it. Until that succeeds, the bytes in `out` are unauthenticated.
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), nonce) == 1 &&
        (associated.empty() ||
         EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(associated), static_cast<int>(associated.size())) == 1) &&
        EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(body_size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kSealTagBytes, tag) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
    ERR_clear_error();
    if (!ok) {
        plain.clear();
        return false;
    }
    plain.truncate(body_size);
    return true;
}

}  // namespace qv
