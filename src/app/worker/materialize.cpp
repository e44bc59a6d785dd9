/*
 * Writes the resources of an application source into a fresh temporary folder. For each listed
 * path it checks the path, reads the bytes and writes the file, stopping at the first failure. The
 * folder guard goes to the caller on success, and two sets of texts let the server's copy and the
 * main script's copy report differently.
 */
#include "app/worker/materialize.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "bundle/windows_path.h"
#include "platform/unique_fd.h"

namespace qv {
namespace fs = std::filesystem;

const MaterializeTexts kServerMaterializeTexts{"Failed to create a temporary directory for the desktop web service",
                                               "Bundle extraction does not allow absolute paths: ",
                                               "Bundle extraction does not allow unsafe paths: "};
const MaterializeTexts kVmMaterializeTexts{"failed to create App VM temporary directory",
                                           "Bundle materialization rejects absolute path: ",
                                           "Bundle materialization rejects unsafe path: "};

namespace {

// Joining an absolute path to the folder would discard the folder, so such paths are refused
// first. A leading separator is tested by itself because Windows rules do not count a rooted path
// without a drive, such as "/etc", as absolute. "a/./b" passes.
Result<void, DesktopError> check_resource_path(std::string_view path, const MaterializeTexts& texts) {
    const WindowsPath parsed = parse_windows_path(path);
    if (path.starts_with('/') || path.starts_with('\\') || parsed.absolute())
        return fail(DesktopError::bundle(std::string(texts.absolute) + std::string(path)));
    for (const WindowsPathComponent& component : parsed.components)
        if (component.kind != PathComponentKind::Normal && component.kind != PathComponentKind::CurrentDir)
            return fail(DesktopError::bundle(std::string(texts.unsafe) + std::string(path)));
    return {};
}

Result<void, DesktopError> write_resource(const fs::path& target, std::string_view bytes) {
    std::error_code failed;
    fs::create_directories(target.parent_path(), failed);
    if (failed) return fail(DesktopError::io(failed.value()));
    // O_NOFOLLOW fails the open when the last component is a symbolic link. A path listed twice is
    // truncated and written again.
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(DesktopError::io(errno));
    // write may take fewer bytes than asked: if 4096 of 10000 go out, the next call starts at
    // offset 4096. An empty resource skips the loop and leaves an empty file.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t wrote = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            // Interrupted before any byte went out, so the same range is tried again.
            if (errno == EINTR) continue;
            return fail(DesktopError::io(errno));
        }
        done += static_cast<std::size_t>(wrote);
    }
    return {};
}

}  // namespace

Result<TempDirGuard, DesktopError> materialize_resources(const AppSource& source, std::string_view prefix,
                                                         const MaterializeTexts& texts) {
    auto folder = TempDirGuard::create(prefix, texts.exhausted);
    if (!folder) return fail(std::move(folder).error());
    for (const std::string& path : app_source_list_files(source)) {
        if (auto checked = check_resource_path(path, texts); !checked) return fail(std::move(checked).error());
        auto bytes = app_source_read(source, path);
        if (!bytes) return fail(std::move(bytes).error());
        // A "\" inside an accepted path stays part of a file name on this system.
        if (auto wrote = write_resource(folder->path() / path, *bytes); !wrote) return fail(std::move(wrote).error());
    }
    return std::move(folder).value();
}

}  // namespace qv
