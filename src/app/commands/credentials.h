// Credentials: a page hands the native side a secret under an id, asks
// whether one is stored and deletes it; it never reads one back. Each is a
// file in the data folder's "credentials" (0700), readable by the owner only,
// whose secret is sealed under the application's key in the Secret Service.
#pragma once

#include <string_view>

#include "app/commands/production_state.h"
#include "platform/protection/secret_bytes.h"

namespace qv {

inline constexpr std::size_t kCredentialSecretLimit = 4096;
inline constexpr std::size_t kCredentialFileLimit = 16384;

Result<void> credential_store(const AppDataName& app_data_name, std::string_view credential_id, std::string_view secret);
Result<bool> credential_has(const AppDataName& app_data_name, std::string_view credential_id);
Result<bool> credential_delete(const AppDataName& app_data_name, std::string_view credential_id);

// The secret of a stored credential, for the one consumer that sends it on.
// A plain-text file is sealed in place on its first read.
Result<SecretBytes> read_credential(std::string_view data_name, std::string_view credential_id);

}  // namespace qv
