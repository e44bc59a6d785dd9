/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, for bytes in memory or for a regular
 * file read in 64 KiB pieces. Both routes make one hashing object, feed it the data in order and
 * take the hex text once at the end. A failed open or read ends the file route with that error.
 */
#include "libs/fs/fs_sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "libs/fs/fs_support.h"

namespace qv::fs_support {
namespace {

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available");
    }
    void update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
    // Closes the running digest, so it comes last and once per object. Each byte gives two digits,
    // high half first: 0xa7 becomes "a7".
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &length);
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out;
        out.reserve(length * 2);
        for (unsigned int i = 0; i < length; ++i) {
            out += kDigits[digest[i] >> 4];
            out += kDigits[digest[i] & 15];
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

}  // namespace

std::string sha256_hex(std::string_view data) {
    Sha256 sha;
    sha.update(data);
    return sha.hex();
}

Result<std::string> sha256_file_hex(std::string_view path) {
    struct stat st;
    auto fd = open_regular_file(path, "path", st);
    if (!fd) return fail(std::move(fd).error());
    Sha256 sha;
    std::string buffer(std::size_t{1} << 16, '\0');
    for (;;) {
        auto n = read_up_to(fd->get(), buffer.data(), buffer.size());
        if (!n) return fail(std::move(n).error());
        // A zero count means the end; an empty file gets here on the first pass.
        if (*n == 0) return sha.hex();
        sha.update(std::string_view(buffer.data(), *n));
    }
}

}  // namespace qv::fs_support
