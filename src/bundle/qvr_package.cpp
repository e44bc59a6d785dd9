/*
 * Opens packages from a file or from memory and serves their entries. Both routes check the
 * package size and the declared entry count, then give a ZIP reader to one shared step that builds
 * the index, reads qvr.json and then app.json, and returns a package only when all of that
 * succeeded. Later reads look a path up in the index and go through a method that holds a lock,
 * since they share one reader. Sizes are tested twice, as declared and as expanded.
 */
#include "bundle/qvr_package.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bundle/qvr_index.h"
#include "bundle/qvr_names.h"
#include "extensions/package/zip_reader.h"
#include "lang/utf8_valid.h"

namespace qv {

namespace {

DesktopError refuse(std::string text) { return DesktopError::bundle(std::move(text)); }

}  // namespace

// Defined here, where ZipReader is a complete type, as destroying a unique_ptr to it requires.
QvrPackage::~QvrPackage() = default;

// Takes over the reader. `bytes` is the buffer behind an in-memory archive and null for a file;
// the package holds it so that the reader's data stays alive.
Result<QvrPackageRef, DesktopError> QvrPackage::open(std::filesystem::path source_path,
                                                     std::unique_ptr<ZipReader> archive,
                                                     std::shared_ptr<const std::string> bytes,
                                                     std::uint64_t package_bytes) {
    auto index = build_qvr_index(*archive);
    if (!index) return fail(std::move(index.error()));
    std::shared_ptr<QvrPackage> package(new QvrPackage());
    package->source_path_ = std::move(source_path);
    package->archive_ = std::move(archive);
    package->bytes_ = std::move(bytes);
    package->package_bytes_ = package_bytes;
    package->index_ = std::move(index.value().entries);
    package->uncompressed_bytes_ = index.value().uncompressed_bytes;
    // Index keys keep their case, so an entry "QVR.json" does not count as the descriptor.
    if (!package->index_.count(std::string(kQvrManifestName)))
        return fail(refuse("QVR is missing the internal descriptor qvr.json"));
    if (!package->index_.count("app.json"))
        return fail(refuse("QVR is missing app.json and cannot start the desktop application"));
    // The descriptor is judged before app.json is read, so a package that needs a newer engine is
    // refused for that reason and not for a configuration this engine cannot parse.
    auto descriptor = package->read_internal_text(kQvrManifestName);
    if (!descriptor) return fail(std::move(descriptor.error()));
    auto manifest = parse_qvr_manifest(descriptor.value());
    if (!manifest) return fail(refuse("Failed to parse qvr.json: " + manifest.error()));
    if (auto checked = check_qvr_manifest(manifest.value()); !checked) return fail(std::move(checked.error()));
    package->manifest_ = std::move(manifest.value());
    auto app_json = package->read_internal_text("app.json");
    if (!app_json) return fail(std::move(app_json.error()));
    auto configuration = parse_app_json(app_json.value());
    if (!configuration) return fail(std::move(configuration.error()));
    package->configuration_ = std::move(configuration.value());
    return QvrPackageRef(std::move(package));
}

// Takes no lock: open calls it before the package is handed to anyone.
Result<std::string, DesktopError> QvrPackage::read_internal_text(std::string_view name) const {
    const auto found = index_.find(std::string(name));
    if (found == index_.end()) return fail(refuse("QVR is missing " + std::string(name)));
    const std::string label = "QVR `" + std::string(name) + "`";
    // Refuses by declared size before expanding anything.
    if (found->second.declared_size > kQvrMaxInternalTextBytes)
        return fail(refuse(label + " exceeds 1048576 bytes"));
    bool open_failed = false;
    // Allows one byte over the limit so that the test below can tell a text of exactly 1048576
    // bytes from a longer one.
    auto bytes = archive_->read(found->second.position, found->second.declared_size, kQvrMaxInternalTextBytes + 1,
                                open_failed);
    if (!bytes) return fail(refuse("Failed to read " + label + ": " + bytes.error()));
    if (bytes.value().size() > kQvrMaxInternalTextBytes)
        return fail(refuse(label + " exceeds 1048576 bytes after reading"));
    if (const auto fault = utf8_first_fault(bytes.value()))
        return fail(refuse(label + " is not UTF-8: " + utf8_fault_text(*fault)));
    return std::move(bytes.value());
}

// The lock is held for the whole read, because the reader's position within an entry is shared by
// all callers.
Result<std::string, DesktopError> QvrPackage::read_entry(const QvrIndexEntry& entry, std::string_view name,
                                                         std::uint64_t cap) const {
    std::lock_guard guard(lock_);
    // Once an exception has left the reader in an unknown state, each later read of this package
    // fails here.
    if (poisoned_) return fail(DesktopError::runtime("QVR read lock is poisoned"));
    const std::string label = "QVR resource `" + std::string(name) + "`";
    if (entry.declared_size > cap)
        return fail(refuse("Expanded size of " + label + " exceeds " + std::to_string(cap) + " bytes"));
    bool open_failed = false;
    Result<std::string> bytes = std::string();
    try {
        // The extra byte reveals an overrun: with a cap of 10, up to 11 bytes are asked for, and
        // 11 means too large. The largest cap is left alone, as adding one would wrap it to 0.
        const std::uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;
        bytes = archive_->read(entry.position, entry.declared_size, limit, open_failed);
    } catch (...) {
        poisoned_ = true;  // the archive may be left inside an entry
        throw;
    }
    // A failure returned as a value does not poison the package; an exception does.
    if (!bytes) return fail(refuse("Failed to read " + label + ": " + bytes.error()));
    // The declared size may be smaller than what the entry expands to, so the real length is
    // tested too.
    if (bytes.value().size() > cap)
        return fail(refuse(label + " exceeds " + std::to_string(cap) + " bytes after reading"));
    return std::move(bytes.value());
}

// Judges the path twice, by name before opening and by descriptor after, because the file may be
// replaced in between.
Result<QvrPackageRef, DesktopError> qvr_open_file(const std::filesystem::path& path) {
    if (auto checked = check_qvr_extension(path); !checked) return fail(std::move(checked.error()));
    struct stat info {};
    // lstat does not follow links, so a link to a package is refused as not regular.
    if (::lstat(path.c_str(), &info) != 0) return fail(DesktopError::io(errno));
    const auto not_regular = [&] { return fail(refuse("QVR path is not a regular file: " + path.string())); };
    if (!S_ISREG(info.st_mode)) return not_regular();
    const auto too_large = [&] {
        return fail(refuse("QVR file size exceeds 268435456 bytes: " + path.string()));
    };
    if (static_cast<std::uint64_t>(info.st_size) > kQvrMaxPackageBytes) return too_large();
    // The name is not followed a second time: what was judged is what is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // O_NOFOLLOW gives ELOOP when the name has become a link since lstat, so it gets the same text
    // as the check above.
    if (fd < 0) return fail(errno == ELOOP ? refuse("QVR path is not a regular file: " + path.string())
                                           : DesktopError::io(errno));
    // Overwrites `info` with the opened file's own data; the checks below and the recorded package
    // size use these values.
    if (::fstat(fd, &info) != 0) {
        // Saved first, as close may change errno.
        const int error = errno;
        ::close(fd);
        return fail(DesktopError::io(error));
    }
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kQvrMaxPackageBytes) {
        ::close(fd);
        // Either test may have failed, so the type is looked at again to choose the text.
        return S_ISREG(info.st_mode) ? too_large() : not_regular();
    }
    // Counted before libzip reads a directory that may declare millions of entries.
    if (ZipReader::declared_entries(fd).value_or(0) > kQvrMaxEntries) {
        ::close(fd);
        // An archive whose count cannot be found is taken as 0 and passes this test; the index
        // counts the entries again after opening.
        return fail(refuse("QVR file entry count exceeds 4096"));
    }
    // The descriptor passes to the reader here, and this function no longer closes it.
    auto archive = ZipReader::open_fd(fd, ZipNames::Stored);
    if (!archive) return fail(refuse("Failed to read QVR ZIP: " + archive.error()));
    return QvrPackage::open(path, std::move(archive.value()), nullptr, static_cast<std::uint64_t>(info.st_size));
}

// `source_path` is recorded with the package and not opened.
Result<QvrPackageRef, DesktopError> qvr_open_bytes(std::string bytes, const std::filesystem::path& source_path) {
    if (bytes.size() > kQvrMaxPackageBytes) return fail(refuse("QVR file size exceeds 268435456 bytes"));
    // The bytes move into shared storage before the archive is opened over them, so their address
    // stays fixed while the package keeps its reference.
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    if (ZipReader::declared_entries(*shared).value_or(0) > kQvrMaxEntries)
        return fail(refuse("QVR file entry count exceeds 4096"));
    auto archive = ZipReader::open_memory(*shared, ZipNames::Stored);
    if (!archive) return fail(refuse("Failed to read QVR ZIP: " + archive.error()));
    return QvrPackage::open(source_path, std::move(archive.value()), shared, shared->size());
}

// The path must be spelt as the index has it, in the same case. "./a" passes validation but is not
// found, since the entry is indexed as "a".
Result<std::string, DesktopError> qvr_read_resource(const QvrPackage& package, std::string_view path,
                                                    std::uint64_t cap) {
    if (auto checked = validate_qvr_resource_path(path); !checked) return fail(std::move(checked.error()));
    const auto found = package.index().find(std::string(path));
    if (found == package.index().end()) return fail(refuse("QVR resource does not exist: " + std::string(path)));
    return package.read_entry(found->second, path, cap);
}

// An invalid path gives false, where reading it would give an error.
bool qvr_contains_resource(const QvrPackage& package, std::string_view path) {
    return validate_qvr_resource_path(path).ok() && package.index().count(std::string(path)) != 0;
}

// Lists paths in the index's order and leaves out the descriptor, while app.json stays in.
std::vector<std::string> qvr_list_resources(const QvrPackage& package) {
    std::vector<std::string> paths;
    paths.reserve(package.index().size());
    for (const auto& [path, entry] : package.index())
        if (path != kQvrManifestName) paths.push_back(path);
    return paths;
}

}  // namespace qv
