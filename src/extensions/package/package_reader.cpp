/*
 * Turns a package file into an ExtensionPackage, or into an error text at the first check that
 * fails. read_extension_package checks the suffix, opens the archive, lists its entries into a
 * Directory, and then reads the manifest, which names the bindings and the entry to read next. The
 * bindings are validated against the manifest, and the kind decides whether the entry is taken as
 * UTF-8 source or as raw bytes. Contents are held to their limits twice, by declared size before
 * inflating and by real size after.
 */
#include "extensions/package/package_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_map>

#include "extensions/descriptors/names.h"
#include "extensions/package/zip_reader.h"
#include "lang/utf8_valid.h"

namespace qv {
namespace {

std::string system_error_text(int code) { return std::error_code(code, std::system_category()).message(); }

std::string quoted(std::string_view s) { return "`" + std::string(s) + "`"; }

// Inflates at most `limit` + 1 bytes of an entry whose declared size passed.
Result<std::string> read_limited(const ZipReader& archive, std::uint64_t index, std::uint64_t declared,
                                 std::uint64_t limit, std::string_view display) {
    // An entry that declares too much is refused here without inflating any of it.
    if (declared > limit) return fail(quoted(display) + " exceeds " + std::to_string(limit) + " bytes");
    bool open_failed = false;
    // One byte past the limit is asked for so that an entry understating its size shows up: with a
    // limit of 100 and 500 real bytes, 101 come back and the check below refuses them, while
    // exactly 100 pass.
    auto bytes = archive.read(index, declared, limit + 1, open_failed);
    if (!bytes)
        return fail((open_failed ? "Failed to read " + quoted(display) + ": " : "Failed to read " + quoted(display) +
                                                                                   " contents: ") +
                    bytes.error());
    if (bytes->size() > limit)
        return fail(quoted(display) + " exceeds " + std::to_string(limit) + " bytes after reading");
    return bytes;
}

// Where a file entry lies in the archive, and its declared size.
struct EntryPlace {
    // Counts folder entries too, so it can differ from the file's position in `files`.
    std::uint64_t index = 0;
    std::uint64_t size = 0;
};

struct Directory {
    std::vector<PackageEntry> files;
    std::unordered_map<std::string, EntryPlace> index;  // by exact name

    // Names match byte for byte, so `Manifest.json` does not answer for `manifest.json`. The
    // pointer leads into the map and is good only as long as the Directory is.
    const EntryPlace* find(const std::string& name) const {
        auto it = index.find(name);
        return it == index.end() ? nullptr : &it->second;
    }
};

Result<Directory> read_directory(const ZipReader& archive) {
    // Folder entries count toward this limit although they are left out of the result.
    if (archive.entry_count() > kMaxPackageEntries)
        return fail("Package entry count exceeds " + std::to_string(kMaxPackageEntries));
    Directory dir;
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < archive.entry_count(); ++i) {
        auto entry = archive.entry(i);
        if (!entry) return fail("Failed to read zip entry: " + entry.error());
        std::string& name = entry->name;
        // A trailing slash marks a folder. Its slashes are stripped before the path check, so
        // `lib/` is judged as `lib`, and a name made of slashes alone counts as empty.
        if (!name.empty() && name.back() == '/') {
            std::string_view folder = name;
            while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
            if (folder.empty()) return fail("Extension package contains an empty path entry");
            if (!is_safe_relative_path(folder))
                return fail("Extension package entry " + quoted(name) + " is not a safe relative path");
            continue;
        }
        if (name.empty()) return fail("Extension package contains an empty path entry");
        if (!is_safe_relative_path(name))
            return fail("Extension package entry " + quoted(name) + " is not a safe relative path");
        if (dir.index.contains(name)) return fail("Extension package contains a duplicate entry " + quoted(name));
        if (entry->size > kMaxPackageEntryBytes)
            return fail("Package entry " + quoted(name) + " exceeds " + std::to_string(kMaxPackageEntryBytes) +
                        " bytes after decompression");
        // Compared by subtraction before the addition, so the sum cannot wrap round and land below
        // the total limit.
        if (entry->size > UINT64_MAX - total) return fail("Package total uncompressed size overflow");
        total += entry->size;
        // Four entries at the full per-entry limit of 33,554,432 bytes make exactly 134,217,728
        // and pass; one byte more fails.
        if (total > kMaxPackageTotalBytes)
            return fail("Package total uncompressed size exceeds " + std::to_string(kMaxPackageTotalBytes) + " bytes");
        // The map copies the name before the next line moves it into the list; swapped, the index
        // would be keyed by a moved-from string.
        dir.index.emplace(name, EntryPlace{i, entry->size});
        dir.files.push_back(PackageEntry{std::move(name), entry->size});
    }
    return dir;
}

// The archive of a package file that passed the file checks.
Result<std::unique_ptr<ZipReader>> open_package(std::string_view path) {
    const std::string p(path);
    struct stat st;
    // The type is settled before the open because opening a FIFO for reading would wait for a
    // writer. stat follows symbolic links, so a link to a regular file is accepted.
    if (::stat(p.c_str(), &st) != 0) return fail("Failed to read extension package metadata: " + system_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("Extension package " + quoted(path) + " is not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxPackageFileBytes)
        return fail("Extension package " + quoted(path) + " exceeds " + std::to_string(kMaxPackageFileBytes) + " bytes");
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("Failed to open extension package: " + system_error_text(errno));
    // Nothing closes `fd` after this call, even on failure: open_fd has closed it by then, and a
    // second close could hit a descriptor another thread has just been given.
    auto archive = ZipReader::open_fd(fd);
    if (!archive) return fail("Failed to read .qvs zip: " + archive.error());
    return archive;
}

}  // namespace

// Only the last path component is looked at, so a dot in a folder name does not count. For
// `a.b/Tool.QVS` the file is `Tool.QVS` with its dot at 4 and a size of 8, leaving the four
// characters required; a file named just `.qvs` is refused.
bool has_package_suffix(std::string_view path) noexcept {
    const std::size_t slash = path.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = file.rfind('.');
    // A name's leading dot marks it hidden, not an extension.
    if (dot == std::string_view::npos || dot == 0 || file.size() - dot != 4) return false;
    // Setting bit 0x20 lowers an ASCII letter, as `Q` (0x51) becomes `q` (0x71). No characters but
    // the two cases of a letter give that letter, so nothing else matches.
    for (std::size_t i = 0; i < 3; ++i)
        if ((file[dot + 1 + i] | 0x20) != "qvs"[i]) return false;
    return true;
}

Result<std::string> read_archive_text_limited(const ZipReader& archive, std::uint64_t index, std::uint64_t declared,
                                              std::uint64_t limit, std::string_view display) {
    auto text = read_limited(archive, index, declared, limit, display);
    if (!text) return text;
    if (auto fault = utf8_first_fault(text.value()))
        return fail(quoted(display) + " is not UTF-8 text: " + utf8_fault_text(*fault));
    return text;
}

Result<ExtensionPackage> read_extension_package(std::string_view path) {
    if (!has_package_suffix(path)) return fail("Extension package " + quoted(path) + " must use the .qvs suffix");
    auto archive = open_package(path);
    if (!archive) return fail(std::move(archive).error());
    const ZipReader& zip = *archive.value();
    auto dir = read_directory(zip);
    if (!dir) return fail(std::move(dir).error());
    // The full stored name has to match, so a manifest inside a folder of the archive is not
    // found.
    const EntryPlace* manifest_at = dir->find("manifest.json");
    if (!manifest_at) return fail("Extension package is missing manifest.json");
    auto manifest_text =
        read_archive_text_limited(zip, manifest_at->index, manifest_at->size, kMaxDescriptorBytes, "manifest.json");
    if (!manifest_text) return fail(std::move(manifest_text).error());
    auto manifest = parse_extension_manifest(manifest_text.value());
    if (!manifest) return fail(std::move(manifest).error());
    // `m` refers into `manifest`, which is moved into the package at the end, so it must not be
    // read after that move.
    const ExtensionManifest& m = manifest.value();

    if (m.entry == m.bindings) return fail("manifest.entry cannot point to the same file as manifest.bindings");
    const EntryPlace* entry_at = dir->find(m.entry);
    if (!entry_at) return fail("Extension package is missing manifest.entry target " + quoted(m.entry));
    const EntryPlace* bindings_at = dir->find(m.bindings);
    if (!bindings_at) return fail("Extension package is missing manifest.bindings target " + quoted(m.bindings));

    auto bindings_text =
        read_archive_text_limited(zip, bindings_at->index, bindings_at->size, kMaxDescriptorBytes, m.bindings);
    if (!bindings_text) return fail(std::move(bindings_text).error());
    auto bindings = validate_extension_bindings(bindings_text.value(), m);
    if (!bindings) return fail(std::move(bindings).error());

    ExtensionPackage package;
    package.path = std::string(path);
    if (m.kind == ExtensionKind::Qv) {
        auto source = read_archive_text_limited(zip, entry_at->index, entry_at->size, kMaxEntrySourceBytes, m.entry);
        if (!source) return fail(std::move(source).error());
        package.entry_source = std::move(source.value());
    } else {
        auto bytes = read_limited(zip, entry_at->index, entry_at->size, kMaxModuleBytes, m.entry);
        if (!bytes) return fail(std::move(bytes).error());
        package.module_bytes = std::move(bytes.value());
    }
    package.manifest = std::move(manifest.value());
    package.bindings = std::move(bindings.value());
    package.entries = std::move(dir->files);
    return package;
}

}  // namespace qv
