// libssl, loaded the first time a web service sets up TLS instead of with
// the program: linked directly, it and libcrypto were relocated at every
// start, whether a script served HTTPS or not. The functions the TLS layer
// calls (libssl's, and the libcrypto ones that the digests of
// runtime/openssl_on_demand.cpp do not already forward) are defined here
// under their own names and forward to the library opened on demand
// (libcrypto comes with it); without it they answer null or zero, and
// tls_library_failure says why.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>

#include "net/web/tls_library.h"
#include "platform/library_functions.h"

// Forwards OpenSSL calls through a table of function pointers that is filled when the library is
// opened. One list drives it all and is expanded three times: as the fields of TlsFunctions, as
// the entries open_library works from, and as the forwarding definitions. A row holds the name,
// the return type, the parameters and the argument names; parentheses keep the commas of the last
// two inside one macro argument. A function the TLS layer newly calls needs a row here unless
// another file already forwards it. Rows have no separators between them, so each X must bring its
// own.
#define QV_TLS_FUNCTIONS(X)                                                                                      \
    X(BIO_ctrl, long, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg))                           \
    X(BIO_ctrl_pending, size_t, (BIO * b), (b))                                                                  \
    X(BIO_free, int, (BIO * b), (b))                                                                             \
    X(BIO_new_bio_pair, int, (BIO * *bio1, size_t writebuf1, BIO** bio2, size_t writebuf2),                      \
      (bio1, writebuf1, bio2, writebuf2))                                                                        \
    X(BIO_new_mem_buf, BIO*, (const void* buf, int len), (buf, len))                                             \
    X(BIO_read, int, (BIO * b, void* data, int dlen), (b, data, dlen))                                           \
    X(BIO_write, int, (BIO * b, const void* data, int dlen), (b, data, dlen))                                    \
    X(ERR_lib_error_string, const char*, (unsigned long e), (e))                                                 \
    X(ERR_peek_error, unsigned long, (void), ())                                                                 \
    X(ERR_peek_last_error, unsigned long, (void), ())                                                            \
    X(ERR_reason_error_string, const char*, (unsigned long e), (e))                                              \
    X(EVP_PKEY_free, void, (EVP_PKEY * pkey), (pkey))                                                            \
    X(PEM_read_bio_PrivateKey, EVP_PKEY*, (BIO * bp, EVP_PKEY** x, pem_password_cb* cb, void* u), (bp, x, cb, u)) \
    X(PEM_read_bio_X509, X509*, (BIO * bp, X509** x, pem_password_cb* cb, void* u), (bp, x, cb, u))              \
    X(PEM_read_bio_X509_AUX, X509*, (BIO * bp, X509** x, pem_password_cb* cb, void* u), (bp, x, cb, u))          \
    X(X509_free, void, (X509 * x), (x))                                                                          \
    X(d2i_PrivateKey_bio, EVP_PKEY*, (BIO * bp, EVP_PKEY** a), (bp, a))                                          \
    X(SSL_CTX_ctrl, long, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))               \
    X(SSL_CTX_free, void, (SSL_CTX * ctx), (ctx))                                                                \
    X(SSL_CTX_get_default_passwd_cb, pem_password_cb*, (SSL_CTX * ctx), (ctx))                                   \
    X(SSL_CTX_get_default_passwd_cb_userdata, void*, (SSL_CTX * ctx), (ctx))                                     \
    X(SSL_CTX_get_ex_data, void*, (const SSL_CTX* ctx, int idx), (ctx, idx))                                     \
    X(SSL_CTX_new, SSL_CTX*, (const SSL_METHOD* method), (method))                                               \
    X(SSL_CTX_set_alpn_select_cb, void, (SSL_CTX * ctx, SSL_CTX_alpn_select_cb_func cb, void* arg),              \
      (ctx, cb, arg))                                                                                            \
    X(SSL_CTX_set_default_passwd_cb_userdata, void, (SSL_CTX * ctx, void* u), (ctx, u))                          \
    X(SSL_CTX_set_ex_data, int, (SSL_CTX * ctx, int idx, void* data), (ctx, idx, data))                          \
    X(SSL_CTX_set_options, uint64_t, (SSL_CTX * ctx, uint64_t op), (ctx, op))                                    \
    X(SSL_CTX_use_PrivateKey, int, (SSL_CTX * ctx, EVP_PKEY* pkey), (ctx, pkey))                                 \
    X(SSL_CTX_use_certificate, int, (SSL_CTX * ctx, X509* x), (ctx, x))                                          \
    X(SSL_accept, int, (SSL * ssl), (ssl))                                                                       \
    X(SSL_connect, int, (SSL * ssl), (ssl))                                                                      \
    X(SSL_ctrl, long, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))                       \
    X(SSL_free, void, (SSL * ssl), (ssl))                                                                        \
    X(SSL_get_error, int, (const SSL* ssl, int ret), (ssl, ret))                                                 \
    X(SSL_get_ex_data, void*, (const SSL* ssl, int idx), (ssl, idx))                                             \
    X(SSL_get_shutdown, int, (const SSL* ssl), (ssl))                                                            \
    X(SSL_get0_alpn_selected, void, (const SSL* ssl, const unsigned char** data, unsigned int* len),             \
      (ssl, data, len))                                                                                          \
    X(SSL_new, SSL*, (SSL_CTX * ctx), (ctx))                                                                     \
    X(SSL_read, int, (SSL * ssl, void* buf, int num), (ssl, buf, num))                                           \
    X(SSL_select_next_proto, int,                                                                                \
      (unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,                  \
       const unsigned char* client, unsigned int client_len),                                                    \
      (out, outlen, in, inlen, client, client_len))                                                              \
    X(SSL_set_bio, void, (SSL * ssl, BIO* rbio, BIO* wbio), (ssl, rbio, wbio))                                   \
    X(SSL_set_ex_data, int, (SSL * ssl, int idx, void* data), (ssl, idx, data))                                  \
    X(SSL_shutdown, int, (SSL * ssl), (ssl))                                                                     \
    X(SSL_write, int, (SSL * ssl, const void* buf, int num), (ssl, buf, num))                                    \
    X(TLS_client_method, const SSL_METHOD*, (void), ())                                                          \
    X(TLS_method, const SSL_METHOD*, (void), ())                                                                 \
    X(TLS_server_method, const SSL_METHOD*, (void), ())

namespace {

// Has one slot for each row of the list, so the pointers, the entries and the forwarders cannot
// drift apart: a row added or deleted changes all three at the next build. BIO_ctrl, SSL_ctrl and
// SSL_CTX_ctrl have slots because OpenSSL's headers define many calls, such as
// SSL_set_tlsext_host_name, as macros over them.
struct TlsFunctions {
    QV_TLS_FUNCTIONS(QV_LIBRARY_POINTER)
};

using TlsLibrary = qv::OpenedLibrary<TlsFunctions>;

// The slots of the table, by name.
auto entries(TlsFunctions& functions) { return std::array{QV_TLS_FUNCTIONS(QV_LIBRARY_ENTRY)}; }

// Opened once, on the first call from any thread.
const TlsLibrary& library() {
    // The function-local static is built by the first caller while other threads that arrive then
    // wait, and later calls only read it, so it needs no lock of its own. A failed opening is kept
    // as well: it is not tried again while the process runs. The name asks for the OpenSSL 3
    // library, whose functions must match the signatures in the rows, since a symbol looked up by
    // name carries no type to check.
    static const TlsLibrary lib = qv::open_library<TlsFunctions>("libssl.so.3", "libssl", entries);
    return lib;
}

}  // namespace

extern "C" {

// The row BIO_read, for example, becomes a function BIO_read with the parameters b, data and dlen
// that passes (b, data, dlen) on, or gives 0 without the library. C linkage gives the definitions
// the plain names that OpenSSL's headers declare, so callers are written as for a linked library.
// Zero is not a failure code everywhere: from SSL_get_error it means SSL_ERROR_NONE, so a missing
// library has to be detected through tls_library_failure before TLS is set up.
QV_TLS_FUNCTIONS(QV_LIBRARY_FORWARDER)

}  // extern "C"

namespace qv {

// Asking is itself enough to open the library, so a caller can call this first and go on to TLS
// only when the text is empty. The text is copied from the stored result and stays the same for
// the rest of the process.
std::string tls_library_failure() { return library().failure; }

}  // namespace qv
