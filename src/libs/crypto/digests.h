// SHA-2 digests, HMAC and random UUIDs, as lowercase hexadecimal texts.
#pragma once

#include <string>
#include <string_view>

#include "lang/result.h"

namespace qv {

enum class ShaKind { Sha256, Sha512 };

// The digest of `data`; the error is the library's text.
Result<std::string> sha_hex(ShaKind kind, std::string_view data);
// HMAC of `data` under `key` (any length; keys longer than the hash's block
// are hashed first).
Result<std::string> hmac_hex(ShaKind kind, std::string_view key, std::string_view data);
// The same digest as raw bytes.
Result<std::string> hmac_bytes(ShaKind kind, std::string_view key, std::string_view data);
// An HMAC key prepared once for many messages: the digest states after the
// key's inner and outer pads, copied for each message (which makes a MAC
// about twice as fast as `hmac_bytes` for short messages). Shared by
// threads read-only.
class HmacKey {
public:
    // The error is the library's text.
    static Result<HmacKey> make(ShaKind kind, std::string_view key);
    HmacKey(HmacKey&& other) noexcept;
    HmacKey& operator=(HmacKey&& other) noexcept;
    HmacKey(const HmacKey&) = delete;
    HmacKey& operator=(const HmacKey&) = delete;
    ~HmacKey();

    // The same bytes as `hmac_bytes(kind, key, data)`.
    Result<std::string> mac(std::string_view data) const;

private:
    HmacKey() = default;
    struct State;
    State* state_ = nullptr;
};

// A SHA-256 digest of bytes fed to it piece by piece, so that a large
// input never has to be held whole.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(std::string_view bytes);
    // The digest of everything fed, as 64 lowercase hexadecimal digits; the
    // error is the library's text. Ends the stream.
    Result<std::string> finish_hex();

private:
    void* context_;  // EVP_MD_CTX*, null when it could not be made
    bool failed_ = false;
};

// Whether `text` is a SHA-256 digest as hexadecimal text: 64 digits of
// either case.
bool is_sha256_hex(std::string_view text) noexcept;
// A hexadecimal text with its letters in lower case.
std::string hex_lowercase(std::string_view text);

// A version 4 UUID in its 8-4-4-4-12 text form; the error is the system's
// text of a failing random source.
Result<std::string> uuid_v4_text();

}  // namespace qv
