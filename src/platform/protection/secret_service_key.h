// The key that seals an application's stored credentials. It lives in the
// user's Secret Service (org.freedesktop.secrets, through libsecret) under
// the application's data name, never in a file; the first credential stored
// makes it.
#pragma once

#include <string>
#include <string_view>

#include "platform/protection/secret_bytes.h"

namespace qv {

enum class KeyStatus { Ready, Missing, Unavailable, Malformed };

struct ProtectionKey {
    KeyStatus status = KeyStatus::Unavailable;
    SecretBytes key;    // kSealKeyBytes when Ready
    std::string error;  // why not, when neither Ready nor Missing
};

// The application's key; with `create_missing`, a missing one is made from
// the system's random source and stored first. Calls of one process are
// serialised, so two first stores never make two keys.
ProtectionKey secret_service_key(std::string_view application, bool create_missing);

// The beginning of every failure to reach the service.
inline constexpr std::string_view kSecretServiceUnavailable = "Secret Service (org.freedesktop.secrets) is not available";

}  // namespace qv
