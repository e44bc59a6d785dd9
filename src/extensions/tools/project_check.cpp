/*
 * Walks a project folder into a sorted list of files to pack, holds that list against the package
 * limits, then reads the manifest and the bindings and entry files it names. The result carries
 * both the list and a package built in memory from those files. The order matters, since the
 * manifest supplies the paths and the kind that the later reads depend on. Names in the list are
 * relative and joined with "/", and they are matched at the end against the names the manifest
 * uses. The first failure is returned and no later step runs.
 */
#include "extensions/tools/project_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "extensions/descriptors/names.h"
#include "extensions/tools/tool_paths.h"
#include "lang/utf8_valid.h"
#include "libs/path/path_text.h"
#include "platform/os_error.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Folders never packed, at any depth (the name compared exactly).
constexpr std::array<std::string_view, 5> kSkippedFolders = {"target", ".git", ".hg", ".svn", "node_modules"};

bool is_skipped_folder(std::string_view name) {
    return std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end();
}

std::string error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// The in-package name of `file` under `root`: its components, each a UTF-8
// name, joined with "/".
Result<std::string> package_name_of(const fs::path& root, const fs::path& file) {
    // This works on the text of the paths alone, without the file system: "proj/src/lib.qv" under
    // "proj" gives "src/lib.qv".
    const fs::path relative = file.lexically_relative(root);
    if (relative.empty()) return fail("Failed to compute relative path for " + ticked(file.string()) + ": " +
                                      "the file does not lie under " + ticked(root.string()));
    std::string name;
    for (const fs::path& component : relative) {
        const std::string text = component.string();
        if (!utf8_is_valid(text)) return fail("Path " + ticked(relative.string()) + " is not UTF-8");
        // A file equal to the root gives "." and one outside it starts with "..", so neither can
        // become an entry name.
        if (text.empty() || text == "." || text == ".." || text == "/")
            return fail("Path " + ticked(relative.string()) +
                        " cannot be converted to a safe extension package relative path");
        if (!name.empty()) name += '/';
        name += text;
    }
    if (!is_safe_relative_path(name))
        return fail("Extension package entry " + ticked(name) + " is not a safe relative path");
    return name;
}

// Recursion changes `folder` but keeps `root`, so names at any depth are relative to the project.
// Files are appended in whatever order the system lists them, and the caller sorts.
Result<void> collect_package_files(const fs::path& root, const fs::path& folder,
                                   const std::optional<std::string>& output, std::vector<PackageFileEntry>& list) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail("Failed to read directory " + ticked(folder.string()) + ": " + error_text(ec));
    const std::string output_key = output ? path_identity_key(*output) : std::string();
    // Links are refused, so only a file of the output's own (canonical) name can be it.
    const fs::path output_name = fs::path(output_key).filename();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        const fs::file_status status = entry.symlink_status(ec);
        if (ec) return fail("Failed to read directory entry: " + error_text(ec));
        // Links are tested before folders, so a link named "node_modules" is refused rather than
        // skipped. The skip list applies to real folders only, and a plain file named "target" is
        // packed.
        if (fs::is_symlink(status))
            return fail("Extension packaging does not support symbolic link " + ticked(entry.path().string()));
        if (fs::is_directory(status)) {
            if (is_skipped_folder(entry.path().filename().string())) continue;
            if (auto inner = collect_package_files(root, entry.path(), output, list); !inner) return inner;
            continue;
        }
        // Comparing the bare name first spares other files the identity lookup. Leaving the output
        // out keeps an archive written into the project from being packed into itself on the next
        // build.
        if (output && entry.path().filename() == output_name && path_identity_key(entry.path().string()) == output_key)
            continue;
        auto name = package_name_of(root, entry.path());
        if (!name) return fail(std::move(name).error());
        const std::uint64_t size = fs::is_regular_file(status) ? entry.file_size(ec) : 0;
        if (ec) return fail("Failed to read directory entry: " + error_text(ec));
        list.push_back({std::move(name.value()), entry.path().string(), size});
    }
    // A failed increment turns the iterator into the end position, which would look like a folder
    // read to its end; the error code tells the two apart.
    if (ec) return fail("Failed to read directory entry: " + error_text(ec));
    return {};
}

// The text as a relative path of its "/"-separated components.
Result<std::string> in_package_path(std::string_view text) {
    if (!is_safe_relative_path(text))
        return fail("In-package path " + ticked(text) + " is not a safe relative path");
    return std::string(text);
}

// The name is checked before it is joined to the folder, so a manifest path cannot climb out of
// the project by its text.
Result<std::string> project_file(const std::string& folder, std::string_view in_package) {
    auto relative = in_package_path(in_package);
    if (!relative) return relative;
    std::string path = folder;
    path_push(path, relative.value());
    return path;
}

Result<void> require_package_file(const std::vector<PackageFileEntry>& files, std::string_view name) {
    for (const PackageFileEntry& f : files)
        if (f.name == name) return {};
    return fail("Extension project is missing " + ticked(name));
}

}  // namespace

// Reads a whole file of at most `limit` bytes. The size is tested before the read to refuse a
// large file early, and again afterwards because the file may grow in between. Messages use
// `shown` in place of the real path.
Result<std::string> read_file_limited(const std::string& path, std::uint64_t limit, std::string_view shown) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return fail("Failed to read metadata for " + ticked(shown) + ": " + os_error_text(errno));
    // Anything but a regular file (a folder, a link, a pipe that may never end) is refused.
    if (!S_ISREG(st.st_mode)) return fail(ticked(shown) + " is not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        return fail(ticked(shown) + " exceeds " + std::to_string(limit) + " bytes");
    // O_NOFOLLOW makes the open fail if a link has taken the file's place since the check above.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail("Failed to open " + ticked(shown) + ": " + os_error_text(errno));
    // The extra byte leaves room for the read that finds the end of the file; a read into a full
    // buffer would ask for zero bytes and return 0 even if the file had grown.
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        // A full buffer means the file is longer than it was at the check. With a limit of 10 and
        // a first size of 4, the buffer goes from 5 to min(11, 65541) = 11 bytes; filling all 11
        // proves the limit is passed and ends the loop.
        if (filled == bytes.size()) {
            if (filled > limit) break;
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, filled + 65536)));
        }
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, since close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return fail("Failed to read " + ticked(shown) + ": " + os_error_text(err));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (filled > limit) return fail(ticked(shown) + " exceeds " + std::to_string(limit) + " bytes after reading");
    // Cuts off the unused tail, which would otherwise remain as zero bytes, also when the file has
    // shrunk since the check.
    bytes.resize(filled);
    return bytes;
}

Result<std::string> read_text_file_limited(const std::string& path, std::uint64_t limit, std::string_view shown) {
    auto bytes = read_file_limited(path, limit, shown);
    if (!bytes) return bytes;
    // A value here means a fault was found; valid text gives none and the bytes are returned
    // unchanged.
    if (auto fault = utf8_first_fault(bytes.value()))
        return fail(ticked(shown) + " is not UTF-8 text: " + utf8_fault_text(*fault));
    return bytes;
}

Result<ExtensionManifest> read_project_manifest(const std::string& folder) {
    std::string path = folder;
    path_push(path, "manifest.json");
    auto text = read_text_file_limited(path, kMaxDescriptorBytes, "manifest.json");
    if (!text) return fail(std::move(text).error());
    return parse_extension_manifest(text.value());
}

Result<CheckedProject> check_extension_package(const std::string& folder, const std::optional<std::string>& output) {
    CheckedProject checked;
    std::vector<PackageFileEntry>& files = checked.files;
    if (auto collected = collect_package_files(folder, folder, output, files); !collected)
        return fail(std::move(collected).error());
    // Whole names are compared byte by byte, so the order does not depend on the file system or
    // the locale: "src-x/a" comes before "src/a" because "-" sorts below "/".
    std::sort(files.begin(), files.end(),
              [](const PackageFileEntry& a, const PackageFileEntry& b) { return a.name < b.name; });
    // Must come before the sum below, whose freedom from overflow rests on this count. Exactly the
    // maximum is still allowed.
    if (files.size() > kMaxPackageEntries)
        return fail("Extension package entry count exceeds " + std::to_string(kMaxPackageEntries));
    std::uint64_t total = 0;
    for (const PackageFileEntry& f : files) {
        if (f.size > kMaxPackageEntryBytes)
            return fail("Extension package entry " + ticked(f.name) + " exceeds " +
                        std::to_string(kMaxPackageEntryBytes) + " bytes when uncompressed");
        total += f.size;  // at most 256 sizes of at most 32 MiB: no overflow
        if (total > kMaxPackageTotalBytes)
            return fail("Total uncompressed extension package size exceeds " + std::to_string(kMaxPackageTotalBytes) +
                        " bytes");
    }
    auto manifest = read_project_manifest(folder);
    if (!manifest) return fail(std::move(manifest).error());
    // `m` refers into `manifest`, so the manifest may be moved into the package only after the
    // last use of `m`.
    const ExtensionManifest& m = manifest.value();
    if (m.entry == m.bindings) return fail("manifest.entry and manifest.bindings cannot refer to the same file");

    auto bindings_path = project_file(folder, m.bindings);
    if (!bindings_path) return fail(std::move(bindings_path).error());
    auto bindings_text = read_text_file_limited(bindings_path.value(), kMaxDescriptorBytes, m.bindings);
    if (!bindings_text) return fail(std::move(bindings_text).error());
    // The bindings are checked against the manifest, which therefore has to be parsed first.
    auto bindings = validate_extension_bindings(bindings_text.value(), m);
    if (!bindings) return fail(std::move(bindings).error());

    auto entry_path = project_file(folder, m.entry);
    if (!entry_path) return fail(std::move(entry_path).error());
    ExtensionPackage& package = checked.package;
    // A wasm module is binary and is read as raw bytes, while qv source must also be valid UTF-8;
    // each has its own size limit, and only the matching field of the package is filled.
    if (m.kind == ExtensionKind::Wasm) {
        auto bytes = read_file_limited(entry_path.value(), kMaxModuleBytes, m.entry);
        if (!bytes) return fail(std::move(bytes).error());
        package.module_bytes = std::move(bytes.value());
    } else {
        auto source = read_text_file_limited(entry_path.value(), kMaxEntrySourceBytes, m.entry);
        if (!source) return fail(std::move(source).error());
        package.entry_source = std::move(source.value());
    }
    // Being readable is not enough: an entry such as "target/x.wasm" can be read by its path, yet
    // its folder is skipped, so the archive would lack it. The names must match the list exactly.
    for (std::string_view required : {std::string_view("manifest.json"), std::string_view(m.bindings),
                                      std::string_view(m.entry)})
        if (auto found = require_package_file(files, required); !found) return fail(std::move(found).error());

    package.path = folder;
    package.bindings = std::move(bindings.value());
    // Names and sizes are copied, not moved, because the file list is returned beside the package.
    for (const PackageFileEntry& f : files) package.entries.push_back({f.name, f.size});
    package.manifest = std::move(manifest.value());
    return checked;
}

}  // namespace qv
