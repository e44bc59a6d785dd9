// Digests through OpenSSL's EVP interface; the algorithms are fetched once
// per process and shared by every thread.
#include "libs/crypto/digests.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "lang/value_text.h"
#include "platform/secure_random.h"

namespace qv {
namespace {

// Computes SHA-2 digests, HMACs and random UUIDs, mostly through OpenSSL. One-shot functions hash
// a whole input at once, while HmacKey stores two prepared digest states and copies them for each
// message, and Sha256Stream collects input until it is finished. The digest functions and classes
// share the algorithm objects from fetched_md, and failures of the library become text through
// openssl_error_text. Hexadecimal results go through one helper and come out in lower case.
const char* digest_name(ShaKind kind) { return kind == ShaKind::Sha256 ? "SHA256" : "SHA512"; }

// The first call fetches both algorithms, whichever is asked for, and C++ makes that
// initialization thread-safe. The objects are kept for the life of the process. A failed fetch is
// kept too, as null, so callers must test the result.
const EVP_MD* fetched_md(ShaKind kind) {
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    return kind == ShaKind::Sha256 ? sha256 : sha512;
}

// The library's text for the failure just reported (its oldest queued error).
std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    // Drops whatever else is queued, so that a later failure does not report an error left over
    // from this one.
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    return bytes_to_hex({reinterpret_cast<const std::uint8_t*>(bytes), size}, "");
}

}  // namespace

Result<std::string> sha_hex(ShaKind kind, std::string_view data) {
    const EVP_MD* md = fetched_md(kind);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // `size` receives the digest's real length, 32 or 64 bytes, which is what gets written as
    // hexadecimal.
    if (!md || EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1) return fail(openssl_error_text());
    return hex(out, size);
}

Result<std::string> hmac_bytes(ShaKind kind, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t size = 0;
    // A null key pointer would mean "no key" even with length 0.
    const char* key_bytes = key.data() ? key.data() : "";
    // Returns a pointer to the output, or null on failure, hence the negated test and not a
    // comparison with 1.
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, digest_name(kind), nullptr, key_bytes, key.size(),
                   reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &size))
        return fail(openssl_error_text());
    // The length is given because a raw MAC may contain zero bytes, at which a plain C string
    // would end.
    return std::string(reinterpret_cast<const char*>(out), size);
}

// Owns both contexts. Freeing a null context does nothing, so a state that was only half built can
// be destroyed as well.
struct HmacKey::State {
    EVP_MD_CTX* inner = nullptr;
    EVP_MD_CTX* outer = nullptr;
    ~State() {
        EVP_MD_CTX_free(inner);
        EVP_MD_CTX_free(outer);
    }
};

// Follows the HMAC construction: the key is brought to exactly one hash block, then mixed with the
// inner and the outer pad, and each mixed block is fed to a digest of its own. Those two digests
// are the saved starting points for mac().
Result<HmacKey> HmacKey::make(ShaKind kind, std::string_view key) {
    const EVP_MD* md = fetched_md(kind);
    if (!md) return fail(openssl_error_text());
    const std::size_t block = kind == ShaKind::Sha256 ? 64 : 128;
    // Sized for the larger block and zero-filled, which supplies the zero padding HMAC requires
    // after a short key.
    unsigned char padded[128] = {};
    // With SHA-256 a key of 64 bytes is used as it stands, while one of 65 bytes is replaced by
    // its 32-byte digest.
    if (key.size() > block) {
        unsigned int size = 0;
        if (EVP_Digest(key.data(), key.size(), padded, &size, md, nullptr) != 1) return fail(openssl_error_text());
    } else if (!key.empty()) {
        std::memcpy(padded, key.data(), key.size());
    }
    HmacKey made;
    // Owned by `made` from here on, so the failure return below frees the state and any context
    // already created.
    made.state_ = new State;
    // `ctx` refers to the member itself, so a context is owned by the state even if its
    // initialization then fails.
    const auto start = [&](EVP_MD_CTX*& ctx, unsigned char pad) {
        unsigned char block_bytes[128];
        for (std::size_t i = 0; i < block; ++i) block_bytes[i] = padded[i] ^ pad;
        ctx = EVP_MD_CTX_new();
        return ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, block_bytes, block) == 1;
    };
    const bool ok = start(made.state_->inner, 0x36) && start(made.state_->outer, 0x5c);
    std::memset(padded, 0, sizeof padded);
    if (!ok) return fail(openssl_error_text());
    return made;
}

// The source is left with a null state, so only one object deletes it; calling mac() on a
// moved-from key reports an error.
HmacKey::HmacKey(HmacKey&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

HmacKey& HmacKey::operator=(HmacKey&& other) noexcept {
    if (this != &other) {
        delete state_;
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

HmacKey::~HmacKey() { delete state_; }

// Computes H(outer block + H(inner block + data)) in a scratch context. The saved states are
// copied and not advanced, so one key can serve many messages, and the same context is reused for
// the outer hash once the inner digest is out.
Result<std::string> HmacKey::mac(std::string_view data) const {
    unsigned char inner[EVP_MAX_MD_SIZE];
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int inner_size = 0;
    unsigned int size = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx && state_ && EVP_MD_CTX_copy_ex(ctx, state_->inner) == 1 &&
                    EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, inner, &inner_size) == 1 && EVP_MD_CTX_copy_ex(ctx, state_->outer) == 1 &&
                    EVP_DigestUpdate(ctx, inner, inner_size) == 1 && EVP_DigestFinal_ex(ctx, out, &size) == 1;
    // Runs on success and on failure, since the chain above may stop at any step.
    EVP_MD_CTX_free(ctx);
    if (!ok) return fail(openssl_error_text());
    return std::string(reinterpret_cast<const char*>(out), size);
}

Result<std::string> hmac_hex(ShaKind kind, std::string_view key, std::string_view data) {
    auto mac = hmac_bytes(kind, key, data);
    if (!mac) return fail(std::move(mac).error());
    return hex(reinterpret_cast<const unsigned char*>(mac.value().data()), mac.value().size());
}

// A constructor has no result to return, so a failure is recorded in `failed_` and surfaces in
// finish_hex().
Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
    const EVP_MD* md = fetched_md(ShaKind::Sha256);
    failed_ = !context_ || !md || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), md, nullptr) != 1;
}

Sha256Stream::~Sha256Stream() {
    if (context_) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void Sha256Stream::update(std::string_view bytes) {
    // After one failure later pieces are ignored, so a digest with a gap in its input is never
    // reported as good.
    if (failed_ || bytes.empty()) return;
    failed_ = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1;
}

Result<std::string> Sha256Stream::finish_hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // `failed_` is tested first, which keeps a null context away from the library.
    if (failed_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out, &size) != 1) {
        failed_ = true;
        return fail(openssl_error_text());
    }
    failed_ = true;  // a finished context takes nothing more
    return hex(out, size);
}

// The length test comes first, so 64 is both the minimum and the maximum; separators and prefixes
// are refused.
bool is_sha256_hex(std::string_view text) noexcept {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string hex_lowercase(std::string_view text) {
    std::string out(text);
    // Changes A to F alone; other characters pass through unchecked, so this does not validate the
    // text.
    for (char& c : out)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Result<std::string> uuid_v4_text() {
    unsigned char b[16];
    if (int err = secure_random_bytes(b, sizeof b); err != 0)
        return fail(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
    // Keeps the low four bits and sets the high four to 4: 0xab becomes 0x4b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    // Keeps the low six bits under the top bits 10, so 0xff becomes 0xbf and this group starts
    // with 8, 9, a or b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return hex(b, 4) + '-' + hex(b + 4, 2) + '-' + hex(b + 6, 2) + '-' + hex(b + 8, 2) + '-' + hex(b + 10, 6);
}

}  // namespace qv
