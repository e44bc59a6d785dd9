// The MD5 state of an md5 value, kept by OpenSSL's EVP digest context.
#include <cstdint>
#include <new>

#include <openssl/evp.h>

#include "libs/md5/md5_module.h"

namespace qv {
namespace {

// Fetched on first use and kept from then on, so later digests skip the provider lookup. A failed
// fetch is kept as null too, and then constructing a fresh state throws each time.
const EVP_MD* md5_algorithm() {
    static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return md5;
}

class Md5State final : public Md5Object {
public:
    Md5State() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || !md5_algorithm() || EVP_DigestInit_ex(ctx_, md5_algorithm(), nullptr) != 1) {
            // A destructor does not run when its constructor throws, so the context is released
            // here; EVP_MD_CTX_free accepts null.
            EVP_MD_CTX_free(ctx_);
            throw std::bad_alloc();
        }
    }
    Md5State(const Md5State&) = delete;
    ~Md5State() override { EVP_MD_CTX_free(ctx_); }

    Ref<Md5Object> clone() const override {
        Ref<Md5State> copy(new Md5State(*ctx_));
        return copy;
    }

    void write(std::string_view data) {
        if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) throw std::bad_alloc();
    }

    // Finishes a copy, so the state can be read again and written on.
    std::string hex_digest() const override {
        EVP_MD_CTX* copy = EVP_MD_CTX_new();
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        const bool done = copy && EVP_MD_CTX_copy_ex(copy, ctx_) == 1 && EVP_DigestFinal_ex(copy, digest, &size) == 1;
        EVP_MD_CTX_free(copy);
        // Empty text marks failure, since a finished MD5 digest gives 32 hex digits; md5_call
        // turns it into an error.
        if (!done) return {};
        return bytes_to_hex({reinterpret_cast<const std::uint8_t*>(digest), size}, "");
    }

private:
    explicit Md5State(const EVP_MD_CTX& from) : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_MD_CTX_copy_ex(ctx_, &from) != 1) {
            EVP_MD_CTX_free(ctx_);
            throw std::bad_alloc();
        }
    }

    EVP_MD_CTX* ctx_;
};

}  // namespace

Ref<Md5Object> md5_initial_state() { return make_ref<Md5State>(); }

Ref<Md5Object> md5_written(const Md5Object& state, std::string_view data) {
    Ref<Md5Object> copy = state.clone();
    // The cast holds as long as `state` is an Md5State, whose clone() makes another Md5State.
    static_cast<Md5State&>(*copy).write(data);
    return copy;
}

}  // namespace qv
