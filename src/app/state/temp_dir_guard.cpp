/*
 * Creates temporary folders and ties their lifetime to guards: the folder and its contents are
 * removed when the last share in its Owned record goes. The free functions supply the parent
 * folder and the name prefixes that create expects.
 */
#include "app/state/temp_dir_guard.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "runtime/env_settings.h"

namespace qv {
namespace fs = std::filesystem;

// Copying is forbidden because each copy's destructor would delete the same folder.
struct TempDirGuard::Owned {
    fs::path path;
    explicit Owned(fs::path folder) : path(std::move(folder)) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        std::error_code ignored;
        // A destructor must not throw, so a failed removal is ignored.
        fs::remove_all(path, ignored);
    }
};

Result<TempDirGuard, DesktopError> TempDirGuard::create(std::string_view prefix, std::string_view exhausted_text) {
    std::string pattern = (temp_dir_root() / std::string(prefix)).string() + "XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer ending in a
    // zero byte; the final name is read back from it.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp makes the folder with mode 0700 and tries names until one is free.
    if (::mkdtemp(buffer.data()) == nullptr) {
        if (errno == EEXIST) return fail(DesktopError::runtime(std::string(exhausted_text)));
        return fail(DesktopError::io(errno));
    }
    return adopt(fs::path(buffer.data()));
}

// The guard takes ownership, so a folder passed here is deleted later, even if it existed before.
TempDirGuard TempDirGuard::adopt(fs::path folder) {
    TempDirGuard guard;
    guard.dir_ = std::make_shared<const Owned>(std::move(folder));
    return guard;
}

// An empty guard returns a shared empty path, which keeps the returned reference valid.
const fs::path& TempDirGuard::path() const noexcept {
    static const fs::path none;
    return dir_ ? dir_->path : none;
}

fs::path temp_dir_root() {
    // An empty variable counts as unset; otherwise the folder name would be resolved against the
    // current folder.
    if (auto runtime = env_setting_text("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) return fs::path(*runtime);
    std::error_code failed;
    fs::path system = fs::temp_directory_path(failed);
    return failed ? fs::path("/tmp") : system;
}

std::string server_folder_slug(std::string_view app_name) {
    constexpr std::size_t kSlugCharacters = 32;
    std::string slug;
    std::size_t characters = 0;
    // The limit counts characters, not bytes. Each character adds one byte to the slug, so it has
    // at most 32: "Café 2" becomes "Caf__2", with one "_" for the two-byte letter and one for the
    // blank.
    for (std::size_t i = 0; i < app_name.size() && characters < kSlugCharacters; ++characters) {
        const auto byte = static_cast<unsigned char>(app_name[i]);
        const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= '0' && byte <= '9') || byte == '-';
        slug += kept ? static_cast<char>(byte) : '_';
        // One character: its first byte and the continuation bytes after it.
        ++i;
        while (i < app_name.size() && (static_cast<unsigned char>(app_name[i]) & 0xC0) == 0x80) ++i;
    }
    return slug.empty() ? std::string("app") : slug;
}

std::string server_temp_prefix(std::string_view app_name) {
    return "qv-app-server-" + server_folder_slug(app_name) + "-";
}

// The process id keeps the folders of processes running at the same time apart by name.
std::string vm_temp_prefix() { return "qv-app-vm-" + std::to_string(::getpid()) + "-"; }

}  // namespace qv
