/*
 * Fetches an application's sealing key from the Secret Service, or makes one on request. The key
 * is stored as Base64 because libsecret's password calls take C strings, and raw key bytes may
 * contain zeros. One mutex is held across the lookup and the creation that may follow it. A new
 * key is returned only after the service has accepted it.
 */
#include "platform/protection/secret_service_key.h"

#include <libsecret/secret.h>
#include <openssl/evp.h>

#include <mutex>

#include "platform/protection/sealed_secret.h"
#include "platform/secure_random.h"
#include "platform/os_error.h"

namespace qv {

namespace {

// Lookups match on the schema name and the attribute, so changing either hides the keys already
// stored. The null attribute name ends the list.
const SecretSchema* key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.qv.app.CredentialKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44
// characters.
constexpr std::size_t kEncodedKeyBytes = 4 * ((kSealKeyBytes + 2) / 3);

// Takes ownership of `error`, which may be null.
std::string unavailable(GError* error) {
    std::string text(kSecretServiceUnavailable);
    if (error && error->message) text += std::string(": ") + error->message;
    if (error) g_error_free(error);
    return text;
}

// The key from its stored Base64 text.
bool decode_key(const char* stored, SecretBytes& key) {
    const std::string_view text(stored);
    // Also bounds the decoder's output: 44 characters give 33 bytes, the size of the buffer below.
    if (text.size() != kEncodedKeyBytes) return false;
    // EVP_DecodeBlock writes whole groups of three bytes (the padding too).
    auto* out = reinterpret_cast<unsigned char*>(key.overwrite(kEncodedKeyBytes / 4 * 3));
    const int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n != static_cast<int>(kEncodedKeyBytes / 4 * 3)) {
        key.clear();
        return false;
    }
    // A 32-byte key's text ends in one "=", which the decoder turns into a 33rd byte; this cuts it
    // off.
    key.truncate(kSealKeyBytes);
    return true;
}

ProtectionKey lookup(const std::string& application) {
    ProtectionKey result;
    GError* error = nullptr;
    gchar* stored = secret_password_lookup_sync(key_schema(), nullptr, &error, "application", application.c_str(),
                                                static_cast<char*>(nullptr));
    // Checked before the null test, since a null password comes back both for a failure and for no
    // match. The status keeps its default, Unavailable.
    if (error) {
        result.error = unavailable(error);
        return result;
    }
    if (!stored) {
        result.status = KeyStatus::Missing;
        return result;
    }
    const bool ok = decode_key(stored, result.key);
    secret_password_free(stored);  // clears the text before freeing it
    result.status = ok ? KeyStatus::Ready : KeyStatus::Malformed;
    if (!ok) result.error = "the Secret Service holds a malformed credential key for this application";
    return result;
}

ProtectionKey create(const std::string& application) {
    ProtectionKey result;
    SecretBytes key;
    if (const int err = secure_random_bytes(key.overwrite(kSealKeyBytes), kSealKeyBytes); err != 0) {
        result.error = "random key failed: " + os_error_text(err);
        return result;
    }
    SecretBytes encoded;
    // The extra byte is for the terminating zero that EVP_EncodeBlock writes and the store call
    // below needs.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.overwrite(kEncodedKeyBytes + 1)),
                    reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(kSealKeyBytes));
    const std::string label = "qv_app credential key (" + application + ")";
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), encoded.data(), nullptr,
                                   &error, "application", application.c_str(), static_cast<char*>(nullptr));
    // The unstored key is wiped on return, so nothing gets sealed under a key that later lookups
    // could not find.
    if (!stored || error) {
        result.error = unavailable(error);
        return result;
    }
    result.status = KeyStatus::Ready;
    result.key = std::move(key);
    return result;
}

}  // namespace

ProtectionKey secret_service_key(std::string_view application, bool create_missing) {
    static std::mutex serial;
    const std::lock_guard lock(serial);
    const std::string name(application);
    ProtectionKey found = lookup(name);
    // Only a missing key is created. Storing after an Unavailable or Malformed result could
    // replace an existing entry, because libsecret overwrites an item with the same attributes.
    if (found.status != KeyStatus::Missing || !create_missing) return found;
    return create(name);
}

}  // namespace qv
