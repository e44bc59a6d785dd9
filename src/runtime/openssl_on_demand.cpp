// libcrypto, opened the first time a digest, an HMAC or a TLS set-up needs
// it. Linked directly, it was relocated at every start (it binds all of its
// thousands of symbols at load), whether the script hashed anything or not.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <array>
#include <string>

#include "platform/library_functions.h"

#define QV_CRYPTO_FUNCTIONS(X)                                                                                     \
    X(ERR_clear_error, void, (void), ())                                                                           \
    X(EVP_Digest, int,                                                                                             \
      (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type, ENGINE* impl),   \
      (data, count, md, size, type, impl))                                                                         \
    X(EVP_DigestFinal_ex, int, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s), (ctx, md, s))               \
    X(EVP_DigestInit_ex, int, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl))             \
    X(EVP_DigestUpdate, int, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt))                         \
    X(EVP_MD_CTX_copy_ex, int, (EVP_MD_CTX * out, const EVP_MD_CTX* in), (out, in))                                \
    X(EVP_MD_CTX_free, void, (EVP_MD_CTX * ctx), (ctx))                                                            \
    X(EVP_MD_CTX_new, EVP_MD_CTX*, (void), ())                                                                     \
    X(EVP_MD_fetch, EVP_MD*, (OSSL_LIB_CTX * ctx, const char* algorithm, const char* properties),                  \
      (ctx, algorithm, properties))                                                                                \
    X(EVP_Q_mac, unsigned char*,                                                                                   \
      (OSSL_LIB_CTX * libctx, const char* name, const char* propq, const char* subalg, const OSSL_PARAM* params,   \
       const void* key, size_t keylen, const unsigned char* data, size_t datalen, unsigned char* out,              \
       size_t outsize, size_t* outlen),                                                                            \
      (libctx, name, propq, subalg, params, key, keylen, data, datalen, out, outsize, outlen))                     \
    X(EVP_sha256, const EVP_MD*, (void), ())                                                                       \
    X(OPENSSL_init_crypto, int, (uint64_t opts, const OPENSSL_INIT_SETTINGS* settings), (opts, settings))

// The two whose forwarders tell more when the library is missing.
#define QV_CRYPTO_ERROR_FUNCTIONS(X)            \
    X(ERR_get_error, unsigned long, (void), ()) \
    X(ERR_error_string_n, void, (unsigned long e, char* buf, size_t len), (e, buf, len))

QV_ON_DEMAND_LIBRARY(QV_CRYPTO_FUNCTIONS, QV_CRYPTO_ERROR_FUNCTIONS, "libcrypto.so.3", "libcrypto")

extern "C" {

QV_CRYPTO_FUNCTIONS(QV_LIBRARY_FORWARDER)

// Without the library, there is one error to tell: why it is missing.
unsigned long ERR_get_error(void) {
    const auto& lib = library();
    return lib.ok ? lib.f.ERR_get_error() : 1;
}

void ERR_error_string_n(unsigned long e, char* buf, size_t len) {
    const auto& lib = library();
    if (lib.ok) return lib.f.ERR_error_string_n(e, buf, len);
    if (len == 0) return;
    const std::size_t n = std::min(len - 1, lib.failure.size());
    std::memcpy(buf, lib.failure.data(), n);
    buf[n] = '\0';
}

}  // extern "C"
