/*
 * Walks an archive's entries once, in order, and builds a map from normalised path to stored name,
 * position and declared size. Each file entry is judged by kind, then has its path normalised,
 * then is tested for duplicates and against the size limits; the first broken rule refuses the
 * whole archive. A case-folded set of the paths grows alongside: the loop uses it to find
 * duplicates, and a last pass uses it to find files standing where folders are needed.
 */
#include "bundle/qvr_index.h"

#include <set>
#include <vector>

#include "bundle/qvr_names.h"
#include "lang/white_space.h"
#include "bundle/windows_path.h"
#include "extensions/package/zip_reader.h"

namespace qv {

namespace {

constexpr std::size_t kMaxNameBytes = 512;
constexpr std::size_t kMaxDepth = 64;
// Mask for the file type bits of a Unix mode, applied once the mode is shifted down from the upper
// half of the attributes. Attributes of 0xa1ff0000 give 0xa1ff, then 0xa000, a symbolic link.
constexpr std::uint32_t kUnixFileType = 0xf000;
constexpr std::uint32_t kUnixSymbolicLink = 0xa000;

DesktopError refuse(std::string text) { return DesktopError::bundle(std::move(text)); }

// Changes A to Z and nothing else, so UTF-8 sequences stay intact and each "/" keeps its place.
std::string ascii_folded(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Entries named so get no place in the index, though they still count towards the entry limit.
bool is_directory_name(std::string_view name) {
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// The normalised path of a stored name that passed the path rules.
Result<std::string, DesktopError> normalised_path(std::string_view name) {
    const WindowsPath path = parse_windows_path(name);
    std::string joined;
    std::size_t depth = 0;
    for (const auto& component : path.components) {
        // Roots, prefixes and ".." were refused by check_entry_kind, which must run first. What is
        // dropped here is ".", so "a/./b" is indexed as "a/b".
        if (component.kind != PathComponentKind::Normal) continue;
        if (auto checked = check_qvr_name_component(component.text, name); !checked) return fail(std::move(checked.error()));
        ++depth;
        if (!joined.empty()) joined += '/';
        joined += component.text;
    }
    // The file name counts as a level too: 64 components pass and 65 are refused.
    if (depth > kMaxDepth) return fail(refuse("QVR resource path depth exceeds 64: " + std::string(name)));
    return joined;
}

Result<void, DesktopError> check_entry_kind(const ZipEntry& info) {
    if (info.encrypted) return fail(refuse("QVR does not support encrypted resources: " + info.name));
    // In ZIP, method 0 is stored and 8 is deflate.
    if (info.method != 0 && info.method != 8)
        return fail(refuse("QVR resource `" + info.name + "` uses an unsupported compression method"));
    // The upper 16 bits hold a Unix mode when the entry was made on a Unix host, so the host is
    // tested before they are read.
    if (info.unix_host && ((info.attributes >> 16) & kUnixFileType) == kUnixSymbolicLink)
        return fail(refuse("QVR does not allow symbolic-link resources: " + info.name));
    if (trim_white_space(info.name).empty() || info.name.find('\0') != std::string::npos)
        return fail(refuse("QVR contains an empty resource path"));
    // The limit is in bytes of the stored name: 512 pass, 513 do not. Refusing a backslash leaves
    // "/" as the one separator in indexed names.
    if (info.name.size() > kMaxNameBytes || info.name.find('\\') != std::string::npos)
        return fail(refuse("QVR resource path is too long or does not use `/`: " + info.name));
    return validate_qvr_resource_path(info.name);
}

// No file may stand where another entry needs a folder. Every folder above
// each path is looked up, so that a name sorting between the two (a-b
// between a and a/c) cannot hide the clash.
Result<void, DesktopError> check_file_folder_clash(const std::set<std::string>& folded) {
    for (const std::string& path : folded) {
        // Each slash ends one parent folder: "a/b/c" looks up "a", then "a/b". The paths are
        // folded, so a file "A" also clashes with "a/b".
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const std::string folder = path.substr(0, slash);
            if (folded.count(folder))
                return fail(refuse("QVR resource file and directory prefix conflict: " + folder + " and " + path));
        }
    }
    return {};
}

}  // namespace

Result<QvrIndex, DesktopError> build_qvr_index(const ZipReader& archive) {
    // Refused by count before a single entry is read.
    if (archive.entry_count() > kQvrMaxEntries) return fail(refuse("QVR file entry count exceeds 4096"));
    QvrIndex index;
    std::set<std::string> folded;
    for (std::uint64_t position = 0; position < archive.entry_count(); ++position) {
        auto read = archive.entry(position);
        if (!read) return fail(refuse("Failed to read QVR ZIP entry: " + read.error()));
        const ZipEntry& info = read.value();
        if (is_directory_name(info.name)) continue;
        if (auto checked = check_entry_kind(info); !checked) return fail(std::move(checked.error()));
        auto path = normalised_path(info.name);
        if (!path) return fail(std::move(path.error()));
        // insert reports false when the folded path is already there, so "App.json" after
        // "app.json" is refused.
        if (!folded.insert(ascii_folded(path.value())).second)
            return fail(refuse("QVR contains duplicate resources equivalent under Windows case rules: " + path.value()));
        // This is the size the archive declares; the package's read methods test the expanded
        // bytes again.
        if (info.size > kQvrMaxEntryBytes)
            return fail(refuse("Expanded size of QVR resource `" + path.value() + "` exceeds 134217728 bytes"));
        // Tested by subtraction before adding, because an unsigned sum would wrap to a small
        // number and pass the limit below.
        if (index.uncompressed_bytes > UINT64_MAX - info.size) return fail(refuse("QVR total expanded size overflowed"));
        index.uncompressed_bytes += info.size;
        if (index.uncompressed_bytes > kQvrMaxTotalBytes)
            return fail(refuse("QVR total expanded size exceeds 536870912 bytes"));
        // Comes last since it moves the path out, and the refusals above still quote it. The
        // position is kept so that the entry can be read later without a search by name.
        index.entries.emplace(std::move(path.value()), QvrIndexEntry{info.name, position, info.size});
    }
    // Waits for the full set, as the clashing file may be stored before or after the entry that
    // needs the folder.
    if (auto clash = check_file_folder_clash(folded); !clash) return fail(std::move(clash.error()));
    return index;
}

}  // namespace qv
