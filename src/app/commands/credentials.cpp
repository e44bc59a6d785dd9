/*
 * Stores, checks, reads and deletes secrets that live in one file per credential. Storing seals
 * the secret under the application's key and writes the file's text atomically. Reading goes the
 * other way with a size limit, and turns an old plain-text file into a sealed one on the way. The
 * commands check the desktop permission, the credential id and the data name before they touch the
 * file. Nothing is cached between calls: the state is in the files and in the key that seals them.
 */
#include "app/commands/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/commands/atomic_write.h"
#include "app/commands/command_support.h"
#include "app/commands/credential_file.h"
#include "lang/utf8_valid.h"
#include "lang/value_ops.h"
#include "libs/path/path_text.h"
#include "platform/os_error.h"
#include "platform/protection/sealed_secret.h"
#include "platform/protection/secret_service_key.h"
#include "platform/unique_fd.h"

namespace qv {

namespace {

constexpr std::string_view kContentInvalid = "Secure credential content is invalid";

// What a sealed secret is bound to: it opens only for the same application
// and credential id.
std::string sealing_context(std::string_view data_name, std::string_view credential_id) {
    // For the data name "notes" and the id "mail" this gives "qv-credential-v1:notes:mail".
    // Sealing and opening must build the same text, so changing its form would make the
    // credentials already stored impossible to open.
    return "qv-credential-v1:" + std::string(data_name) + ":" + std::string(credential_id);
}

bool usable_secret(std::string_view secret) {
    // The size is counted in bytes, so a two-byte character such as "é" uses two of the 4096.
    return !secret.empty() && secret.size() <= kCredentialSecretLimit && utf8_is_valid(secret);
}

// The file text of a secret sealed under the application's key (made when
// missing).
Result<SecretBytes> sealed_file_text(std::string_view data_name, std::string_view credential_id,
                                     std::string_view secret) {
    ProtectionKey key = secret_service_key(data_name, true);
    if (key.status != KeyStatus::Ready) return fail("Failed to serialize application credential: " + key.error);
    std::string sealed;
    if (std::string err = seal_secret(key.key.view(), sealing_context(data_name, credential_id), secret, sealed);
        !err.empty())
        return fail("Failed to serialize application credential: " + err);
    // Sealed bytes can hold any value; Base64 makes them plain characters that go into the JSON
    // without escaping.
    return credential_file_text(credential_id, base64_encode(sealed, Base64Variant::Standard));
}

// Writes the sealed file of a secret, making its folder first.
Result<void> write_credential(const std::string& path, std::string_view data_name, std::string_view credential_id,
                              std::string_view secret) {
    // The text is made before the folder, so a missing key or failed sealing leaves the disk
    // untouched.
    auto text = sealed_file_text(data_name, credential_id, secret);
    if (!text) return fail(std::move(text).error());
    const auto folder = path_parent(path);
    if (!folder || folder->empty()) return fail("Secure credential directory is invalid");
    if (const int err = create_private_folders(std::string(*folder)); err != 0)
        return fail("Failed to create secure credential directory: " + os_error_text(err));
    return atomic_write_file(path, text->view());
}

// At most the limit and one byte more, so that a longer file shows as such.
bool read_limited(const std::string& path, SecretBytes& bytes) {
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO without a writer. O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    // Room for 16385 bytes, one more than the limit: a file of 16384 bytes ends with `used` at
    // 16384 and is accepted, while a longer one reaches 16385 and is refused by read_credential's
    // size check.
    char* out = bytes.overwrite(kCredentialFileLimit + 1);
    std::size_t used = 0;
    while (used < kCredentialFileLimit + 1) {
        const ssize_t n = ::read(fd.get(), out + used, kCredentialFileLimit + 1 - used);
        // A signal may interrupt the read before any byte came; that is no failure, so it is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Part of a secret may already be in the buffer when a later read fails, so it is
            // cleared before giving up.
            bytes.clear();
            return false;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    // Cuts off the part of the buffer that no read filled, which would otherwise count as file
    // content.
    bytes.truncate(used);
    return true;
}

// The credential's checks shared by has and delete: its file path.
Result<std::string> checked_credential_path(const AppDataName& app_data_name, std::string_view credential_id,
                                            std::string* data_name) {
    if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
    auto name = app_data_name();
    if (!name) return fail(std::move(name).error());
    // The id becomes part of the file path below, so its form is checked first.
    if (auto ok = validate_identifier(credential_id, "credential_id"); !ok) return fail(std::move(ok).error());
    auto valid = validate_app_data_name(name.value());
    if (!valid) return fail(std::move(valid).error());
    // credential_has needs the checked name to open the secret; credential_delete passes null
    // because the path is enough for it.
    if (data_name) *data_name = valid.value();
    return credential_file_path(valid.value(), credential_id);
}

}  // namespace

// Expects a caller that has done the permission and name checks, as credential_has does through
// checked_credential_path.
Result<SecretBytes> read_credential(std::string_view data_name, std::string_view credential_id) {
    auto path = credential_file_path(data_name, credential_id);
    if (!path) return fail(std::move(path).error());
    SecretBytes bytes;
    if (!read_limited(path.value(), bytes)) return fail("Application credential does not exist or cannot be read");
    if (bytes.size() > kCredentialFileLimit) return fail("Application credential JSON exceeds the 16 KiB limit");
    std::optional<CredentialFile> file = parse_credential_file(bytes.view());
    // The members have their own copies by now, so the raw bytes are cleared before any of the
    // returns below.
    bytes.clear();
    if (!file) return fail("Invalid application credential JSON format");
    // The id inside the file must match the one asked for, so a file copied to another
    // credential's name is refused.
    if ((file->schema != 1 && file->schema != 2) || file->credential_id != credential_id)
        return fail("Application credential JSON identifier does not match");
    if (file->schema == 1) {
        if (!usable_secret(file->api_key.view())) return fail(std::string(kContentInvalid));
        // Nothing stays in plain text once the key can seal it.
        if (auto ok = write_credential(path.value(), data_name, credential_id, file->api_key.view()); !ok)
            return fail(std::move(ok).error());
        return std::move(file->api_key);
    }
    auto sealed = base64_decode(file->api_key.view(), Base64Variant::Standard);
    if (!sealed) return fail(std::string(kContentInvalid));
    // The false asks for an existing key without making one: a new key could not open what an
    // earlier one sealed.
    ProtectionKey key = secret_service_key(data_name, false);
    // A key store that cannot be reached reports its own error, so the caller can tell it from
    // damaged content. A missing key falls through to the content error below.
    if (key.status == KeyStatus::Unavailable) return fail(key.error);
    SecretBytes secret;
    // The order matters: the key is used only after its status is known to be Ready, and `secret`
    // is examined only after it was opened.
    if (key.status != KeyStatus::Ready ||
        !open_sealed_secret(key.key.view(), sealing_context(data_name, credential_id), sealed.value(), secret) ||
        !usable_secret(secret.view()))
        return fail(std::string(kContentInvalid));
    return secret;
}

Result<void> credential_store(const AppDataName& app_data_name, std::string_view credential_id, std::string_view secret) {
    if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
    auto name = app_data_name();
    if (!name) return fail(std::move(name).error());
    if (auto ok = validate_identifier(credential_id, "credential_id"); !ok) return fail(std::move(ok).error());
    if (secret.empty() || secret.size() > kCredentialSecretLimit)
        return fail("Secure credential cannot be empty or exceed 4096 characters");
    auto valid = validate_app_data_name(name.value());
    if (!valid) return fail(std::move(valid).error());
    auto path = credential_file_path(valid.value(), credential_id);
    if (!path) return fail(std::move(path).error());
    return write_credential(path.value(), valid.value(), credential_id, secret);
}

// Answers true only when the secret can really be opened, so a file that exists but is damaged
// gives an error rather than false. Because it goes through read_credential, this question can
// also rewrite a plain-text file as a sealed one.
Result<bool> credential_has(const AppDataName& app_data_name, std::string_view credential_id) {
    std::string data_name;
    auto path = checked_credential_path(app_data_name, credential_id, &data_name);
    if (!path) return fail(std::move(path).error());
    struct stat st{};
    // With no regular file there the answer is a plain false, given before the key is asked for.
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto secret = read_credential(data_name, credential_id);
    if (!secret) return fail(std::move(secret).error());
    return true;
}

// Needs neither the key nor the content, so a credential that can no longer be opened can still be
// deleted. False means that there was nothing to delete.
Result<bool> credential_delete(const AppDataName& app_data_name, std::string_view credential_id) {
    auto path = checked_credential_path(app_data_name, credential_id, nullptr);
    if (!path) return fail(std::move(path).error());
    struct stat st{};
    if (::stat(path->c_str(), &st) != 0) return false;
    if (::unlink(path->c_str()) != 0) return fail("Failed to delete secure credential: " + os_error_text(errno));
    return true;
}

}  // namespace qv
