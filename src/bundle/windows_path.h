// Path texts read with the product's own path grammar, the one its files were
// first written for: "/" and "\" both separate, a drive letter, a UNC share or
// a device name may lead, and "." components in the middle are ignored.
// Application configurations and packages are checked against it whatever the
// operating system, so a project refused on one machine is refused on all.
#pragma once

#include <string_view>
#include <vector>

namespace qv {

enum class PathPrefixKind {
    Disk,          // C:
    Unc,           // \\server\share
    Device,        // \\.\COM1
    Verbatim,      // \\?\name
    VerbatimDisk,  // \\?\C:
    VerbatimUnc,   // \\?\UNC\server\share
};

enum class PathComponentKind { Prefix, Root, CurrentDir, ParentDir, Normal };

struct WindowsPathComponent {
    PathComponentKind kind;
    std::string_view text;  // the component as written (a prefix whole, a root its separator)
};

struct WindowsPath {
    std::vector<WindowsPathComponent> components;
    bool has_prefix = false;
    PathPrefixKind prefix = PathPrefixKind::Disk;
    bool has_root = false;  // a separator right after the prefix or at the start
    // A prefix other than a bare drive, or a drive followed by a separator.
    bool absolute() const { return has_prefix && (prefix != PathPrefixKind::Disk || has_root); }
};

// Splits `text` into its components; empty components (repeated separators)
// are skipped.
WindowsPath parse_windows_path(std::string_view text);

}  // namespace qv
