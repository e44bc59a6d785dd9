/*
 * Initialises OpenSSL with its configuration file, ciphers and digests, exactly once even when
 * several threads call at the same time.
 */
#include "runtime/tls_provider.h"

#include <openssl/crypto.h>

#include <mutex>

namespace qv {

void ensure_tls_provider() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                            nullptr);
    });
}

}  // namespace qv
