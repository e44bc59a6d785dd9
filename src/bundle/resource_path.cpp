/*
 * Checks resource paths in two ways: by their text alone, and by where they lead on disk. The
 * textual check reads a path by Windows rules on this system too, so backslashes and drive
 * prefixes are recognised. The check on disk resolves links first and then compares whole
 * components with the root.
 */
#include "bundle/resource_path.h"

#include <string>
#include <system_error>

#include "lang/white_space.h"
#include "bundle/windows_path.h"

namespace qv {

Result<void, DesktopError> validate_resource_path(std::string_view path) {
    if (trim_white_space(path).empty()) return fail(DesktopError::bundle("Resource path cannot be empty"));
    const std::string text(path);
    if (path.find('\0') != std::string_view::npos)
        return fail(DesktopError::bundle("Resource path contains a null byte: " + text));
    const WindowsPath parsed = parse_windows_path(path);
    if (parsed.absolute()) return fail(DesktopError::bundle("Absolute resource paths cannot be read: " + text));
    // Catches a path that has a prefix or a root without counting as absolute.
    for (const auto& component : parsed.components) {
        if (component.kind == PathComponentKind::Prefix || component.kind == PathComponentKind::Root)
            return fail(DesktopError::bundle("Rooted resource paths cannot be read: " + text));
    }
    // Any ".." is refused, even in "a/../b", which would stay inside the folder.
    for (const auto& component : parsed.components) {
        if (component.kind == PathComponentKind::ParentDir)
            return fail(DesktopError::bundle("Resource paths containing .. cannot be read: " + text));
    }
    return {};
}

// Compares component by component, so "/project/x" is not within "/proj" although the text begins
// alike. The root counts as within itself. No link or ".." is resolved, so pass canonical paths.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// The target must exist, since canonical fails otherwise.
Result<std::filesystem::path, DesktopError> resolve_within_root(const std::filesystem::path& root,
                                                                std::string_view relative) {
    std::error_code ec;
    const std::filesystem::path canonical_root = std::filesystem::canonical(root, ec);
    if (ec) return fail(DesktopError::io(ec.value()));
    // Both separators divide the requested path, whatever this system's own.
    std::filesystem::path joined = canonical_root;
    // Other components are dropped, not refused: "../a" is looked up as "a" under the root.
    for (const auto& component : parse_windows_path(relative).components)
        if (component.kind == PathComponentKind::Normal) joined /= std::string(component.text);
    std::filesystem::path resolved = std::filesystem::canonical(joined, ec);
    if (ec) return fail(DesktopError::io(ec.value()));
    // Tested after the links are resolved, because a link inside the root may lead out of it.
    if (!path_is_within(resolved, canonical_root))
        return fail(DesktopError::bundle("Resources outside the project directory cannot be read: " + resolved.string()));
    return resolved;
}

// Takes either letter case: '7' gives 7, 'b' and 'B' give 11. Other bytes give none, which keeps
// them apart from a real 0.
std::optional<std::uint8_t> hex_digit_value(std::uint8_t byte) {
    if (byte >= '0' && byte <= '9') return static_cast<std::uint8_t>(byte - '0');
    if (byte >= 'a' && byte <= 'f') return static_cast<std::uint8_t>(byte - 'a' + 10);
    if (byte >= 'A' && byte <= 'F') return static_cast<std::uint8_t>(byte - 'A' + 10);
    return std::nullopt;
}

}  // namespace qv
