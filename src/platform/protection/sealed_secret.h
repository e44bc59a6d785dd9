// Sealing a secret under a 256-bit key with AES-256-GCM: a fresh 96-bit
// nonce, then the ciphertext, then the 16-byte tag. The associated text is
// authenticated with it, so a sealed secret opens only for the same text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/protection/secret_bytes.h"

namespace qv {

inline constexpr std::size_t kSealKeyBytes = 32;
inline constexpr std::size_t kSealNonceBytes = 12;
inline constexpr std::size_t kSealTagBytes = 16;

// Empty on success, else why sealing failed (the library's text).
std::string seal_secret(std::string_view key, std::string_view associated, std::string_view plain,
                        std::string& sealed);

// False for any sealed text that is malformed, sealed under another key or
// for another associated text; `plain` is left empty then.
bool open_sealed_secret(std::string_view key, std::string_view associated, std::string_view sealed,
                        SecretBytes& plain);

}  // namespace qv
