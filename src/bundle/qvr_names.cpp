/*
 * Checks names and version texts without touching the file system or keeping any state. Paths are
 * judged at two levels: one function looks at the shape of a whole path, another at the spelling
 * of a single component. Archive indexing applies both, while a resource lookup needs just the
 * first, because it then has to match an indexed name. Versions become lists of numbers, which are
 * compared after padding.
 */
#include "bundle/qvr_names.h"

#include <string>

#include "lang/white_space.h"
#include "bundle/windows_path.h"
#include "lang/utf8_valid.h"
#include "lang/ascii_case.h"

namespace qv {

namespace {

// Control characters (C0, DEL and C1) and the characters Windows reserves in names.
bool has_unportable_character(std::string_view component) {
    for (std::size_t i = 0; i < component.size(); ++i) {
        // Where char is signed, a byte from 0x80 up would be negative and pass for a control
        // character below 0x20.
        const auto b = static_cast<unsigned char>(component[i]);
        if (b < 0x20 || b == 0x7f) return true;
        // UTF-8 writes the C1 controls as 0xc2 and a second byte from 0x80 to 0x9f. The range test
        // lets other characters with that lead byte through, such as U+00A9 (c2 a9).
        if (b == 0xc2 && i + 1 < component.size()) {
            const auto next = static_cast<unsigned char>(component[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;  // U+0080..U+009F
        }
        switch (component[i]) {
            case '"': case '*': case ':': case '<': case '>': case '?': case '|': return true;
            default: break;
        }
    }
    return false;
}

bool is_device_name(std::string_view component) {
    // Windows reserves a device name whatever extension follows, so the part before the first dot
    // decides: "NUL.tar.gz" gives "nul".
    const std::string stem = ascii_lower(component.substr(0, component.find('.')));
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    // Matches com1 to com9 and lpt1 to lpt9; "com0" and "com10" are ordinary names. The length
    // test comes first and guards the look at the fourth character.
    return stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

Result<void, DesktopError> check_qvr_extension(const std::filesystem::path& path) {
    // A file named just ".qvr" has no extension by the filesystem library's rules, so it is
    // refused.
    const std::string extension = path.extension().string();
    if (ascii_lower(extension) == ".qvr") return {};
    return fail(DesktopError::bundle("Application packages must use the .qvr extension: " + path.string()));
}

// substr stops at the end of shorter input, which then compares unequal.
bool is_zip_data(std::string_view bytes) { return bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4); }

Result<void, DesktopError> validate_qvr_resource_path(std::string_view text) {
    if (trim_white_space(text).empty() || text.find('\0') != std::string_view::npos)
        return fail(DesktopError::bundle("QVR resource path cannot be empty"));
    const WindowsPath path = parse_windows_path(text);
    // Tested ahead of the components so that a rooted path is reported as absolute.
    if (path.has_root || path.absolute())
        return fail(DesktopError::bundle("QVR does not allow absolute resource paths: " + std::string(text)));
    // "." is let through here; normalisation drops it from stored names.
    for (const auto& component : path.components) {
        if (component.kind == PathComponentKind::Prefix || component.kind == PathComponentKind::Root ||
            component.kind == PathComponentKind::ParentDir)
            return fail(DesktopError::bundle("QVR does not allow unsafe resource paths: " + std::string(text)));
    }
    return {};
}

Result<void, DesktopError> check_qvr_name_component(std::string_view component, std::string_view name) {
    // Comes first because the later scan for C1 controls reads the bytes as UTF-8.
    if (!utf8_is_valid(component))
        return fail(DesktopError::bundle("QVR resource path is not UTF-8: " + std::string(name)));
    // Windows drops trailing spaces and dots, so "a." and "a" would become one file. The limit
    // counts bytes, not characters, and the empty test must precede the calls to back().
    if (component.empty() || component.size() > 255 || component.back() == ' ' || component.back() == '.' ||
        has_unportable_character(component))
        return fail(DesktopError::bundle("QVR resource path contains non-portable component `" +
                                         std::string(component) + "`: " + std::string(name)));
    if (is_device_name(component))
        return fail(DesktopError::bundle("QVR resource path uses reserved Windows device name `" +
                                         std::string(component) + "`: " + std::string(name)));
    return {};
}

Result<std::vector<std::uint64_t>, DesktopError> parse_qv_version(std::string_view text) {
    const auto invalid = [&] { return fail(DesktopError::bundle("QVR contains an invalid QV version: " + std::string(text))); };
    // Cuts at the first "-", so "1.1.3-beta" and "1.1.3" compare as equal.
    std::string_view core = text.substr(0, text.find('-'));
    std::vector<std::uint64_t> parts;
    for (;;) {
        const std::size_t dot = core.find('.');
        std::string_view part = core.substr(0, dot);
        // One "+" per part is accepted: "+1" reads as 1, while "++1" fails on the second sign and
        // "+" alone is empty.
        if (!part.empty() && part.front() == '+') part.remove_prefix(1);
        // Refuses a fifth part, and also empty text, "1..2" and "1.", each of which leaves an
        // empty part.
        if (part.empty() || parts.size() == 4) return invalid();
        std::uint64_t value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') return invalid();
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, so the value cannot wrap. After 1844674407370955161 the
            // digit 5 still fits, giving the largest 64-bit value, and 6 is refused.
            if (value > (UINT64_MAX - digit) / 10) return invalid();
            value = value * 10 + digit;
        }
        parts.push_back(value);
        if (dot == std::string_view::npos) break;
        core.remove_prefix(dot + 1);
    }
    return parts;
}

// Takes both lists by value because it lengthens them. Without the padding {1, 1} would sort
// before {1, 1, 0} and count as older.
bool qv_version_older(std::vector<std::uint64_t> have, std::vector<std::uint64_t> need) {
    const std::size_t length = std::max(have.size(), need.size());
    have.resize(length, 0);
    need.resize(length, 0);
    return have < need;
}

}  // namespace qv
