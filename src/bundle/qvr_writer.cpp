/*
 * Packs a project folder into a ZIP image held in memory. The selected files are checked for
 * number and size while they are added behind the manifest, and the finished image is checked once
 * more as a whole. Sizes are taken when a file is added but its bytes are read only at the finish,
 * so the sources should stay unchanged until then. Nothing is written to disk here, and any
 * failure gives up the whole package.
 */
#include "bundle/qvr_writer.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bundle/qvr_manifest.h"
#include "bundle/qvr_package.h"
#include "bundle/qvr_selection.h"
#include "bundle/zip_memory_writer.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

DesktopError zip_error(const std::string& text) { return DesktopError::bundle("Failed to write QVR ZIP: " + text); }

// The file's size, after making sure it can be opened for reading now
// (its bytes are read when the archive is finished).
Result<std::uint64_t, DesktopError> readable_size(const fs::path& path) {
    // Non-blocking, so that a path which has become a pipe since the selection cannot hang the
    // open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(DesktopError::io(errno));
    struct stat info {};
    const int status = ::fstat(fd, &info);
    // Saved at once, because the close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (status != 0) return fail(DesktopError::io(error));
    return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

Result<PackResult, DesktopError> pack_project(const fs::path& folder, const AppJson& config) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return fail(DesktopError::io(ec.value()));
    auto selected = select_project_files(root, config);
    if (!selected) return fail(std::move(selected.error()));
    const auto& files = selected.value();
    // The manifest takes this name in the archive, so a project file of the same name would
    // collide with it.
    if (files.count(std::string(kQvrManifestName)))
        return fail(DesktopError::bundle("qvr.json is reserved for QVR internals and cannot be used as a project resource"));
    // One place is kept for the manifest: 4095 files fit, 4096 do not.
    if (files.size() > kQvrMaxEntries - 1) return fail(DesktopError::bundle("QVR file entry count exceeds 4096"));

    auto writer = ZipMemoryWriter::create();
    if (!writer) return fail(zip_error(writer.error()));
    if (auto added = writer.value()->add_bytes(kQvrManifestName, qvr_manifest_text(current_qvr_manifest())); !added)
        return fail(zip_error(added.error()));
    PackResult result;
    std::uint64_t total = 0;
    for (const auto& [path, source] : files) {
        auto size = readable_size(source);
        if (!size) return fail(std::move(size.error()));
        // The icon has its own, lower limit of 16 MiB instead of the 128 MiB for other resources.
        if (config.app.icon && path == *config.app.icon) {
            if (size.value() > kQvrMaxIconBytes)
                return fail(DesktopError::bundle("QVR app.icon `" + path + "` exceeds 16777216 bytes"));
        } else if (size.value() > kQvrMaxEntryBytes) {
            return fail(DesktopError::bundle("QVR resource `" + path + "` exceeds 134217728 bytes"));
        }
        if (total > UINT64_MAX - size.value()) return fail(DesktopError::bundle("QVR total resource size overflowed"));
        total += size.value();
        // The sum counts uncompressed sizes, without the manifest. Four files of 128 MiB reach
        // exactly 536870912 and pass; one more byte fails.
        if (total > kQvrMaxTotalBytes)
            return fail(DesktopError::bundle("Total expanded size of QVR resources exceeds 536870912 bytes"));
        // libzip reads a file source of length 0 to its end, whatever that has become.
        auto added = size.value() == 0 ? writer.value()->add_bytes(path, std::string())
                                       : writer.value()->add_file(path, source, size.value());
        if (!added) return fail(zip_error(added.error()));
        result.files.push_back(path);
    }
    auto image = writer.value()->finish();
    if (!image) return fail(zip_error(image.error()));
    // The compressed size is known only once the archive is finished, so this limit cannot be
    // tested earlier.
    if (image.value().size() > kQvrMaxPackageBytes)
        return fail(DesktopError::bundle("Compressed QVR size exceeds 268435456 bytes"));
    result.bytes = std::move(image.value());
    return result;
}

}  // namespace qv
