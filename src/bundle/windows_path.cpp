/*
 * Splits a path text into typed components by Windows rules, without touching the file system.
 * parse_windows_path first has read_prefix recognise a leading drive, share, device or verbatim
 * form, then takes an optional root separator, then walks the rest one component at a time. The
 * prefix kind decides which characters separate from there on, so it must be known before anything
 * else is split. The components are views into the caller's text, which must outlive the result.
 */
#include "bundle/windows_path.h"

namespace qv {

namespace {

// A verbatim path splits at backslashes alone, so "a/b" is one component there and two elsewhere.
bool is_separator(char c, bool verbatim) { return c == '\\' || (!verbatim && c == '/'); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the component starting at `from`: up to the next separator.
std::size_t component_end(std::string_view text, std::size_t from, bool verbatim) {
    std::size_t i = from;
    while (i < text.size() && !is_separator(text[i], verbatim)) ++i;
    return i;
}

// A UNC share after its leading separators: server, separator, share.
std::size_t unc_end(std::string_view text, std::size_t from, bool verbatim) {
    // For "\\server\share" with `from` 2, the server ends at 8 and the share at 14. Without a
    // share the prefix ends with the text.
    std::size_t server_end = component_end(text, from, verbatim);
    if (server_end >= text.size()) return server_end;
    return component_end(text, server_end + 1, verbatim);
}

// The prefix at the start of `text`, with its length; false when none.
bool read_prefix(std::string_view text, PathPrefixKind& kind, std::size_t& length) {
    // Tested before the UNC form, which would otherwise take the "?" for a server name.
    if (text.size() >= 4 && text.substr(0, 4) == "\\\\?\\") {
        const std::string_view rest = text.substr(4);
        if (rest.size() >= 4 && (rest.substr(0, 3) == "UNC" || rest.substr(0, 3) == "unc") && rest[3] == '\\') {
            kind = PathPrefixKind::VerbatimUnc;
            // The server starts at 8: four characters of "\\?\" and four of "UNC\".
            length = unc_end(text, 8, true);
        } else if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') {
            kind = PathPrefixKind::VerbatimDisk;
            length = 6;
        } else {
            kind = PathPrefixKind::Verbatim;
            length = component_end(text, 4, true);
        }
        return true;
    }
    if (text.size() >= 2 && is_separator(text[0], false) && is_separator(text[1], false)) {
        if (text.size() >= 4 && text[2] == '.' && is_separator(text[3], false)) {
            kind = PathPrefixKind::Device;
            length = component_end(text, 4, false);
            return true;
        }
        // A third separator in a row rules out a share, so "\\\a" has no prefix and reads as a
        // root followed by "a".
        if (text.size() > 2 && !is_separator(text[2], false)) {
            kind = PathPrefixKind::Unc;
            length = unc_end(text, 2, false);
            return true;
        }
        return false;
    }
    if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
        kind = PathPrefixKind::Disk;
        length = 2;
        return true;
    }
    return false;
}

bool is_verbatim(PathPrefixKind kind) {
    return kind == PathPrefixKind::Verbatim || kind == PathPrefixKind::VerbatimDisk ||
           kind == PathPrefixKind::VerbatimUnc;
}

}  // namespace

WindowsPath parse_windows_path(std::string_view text) {
    WindowsPath path;
    std::size_t i = 0;
    PathPrefixKind kind{};
    std::size_t length = 0;
    if (read_prefix(text, kind, length)) {
        path.has_prefix = true;
        path.prefix = kind;
        path.components.push_back({PathComponentKind::Prefix, text.substr(0, length)});
        i = length;
    }
    const bool verbatim = path.has_prefix && is_verbatim(path.prefix);
    if (i < text.size() && is_separator(text[i], verbatim)) {
        path.has_root = true;
        path.components.push_back({PathComponentKind::Root, text.substr(i, 1)});
        ++i;
    }
    bool first = true;
    // `i` may equal the size after a trailing separator; the part is then empty, adds nothing and
    // ends the loop. "C:a/./b\" gives Prefix "C:", Normal "a" and Normal "b", with no root.
    while (i <= text.size()) {
        const std::size_t end = component_end(text, i, verbatim);
        const std::string_view part = text.substr(i, end - i);
        if (part == ".") {
            // Only a leading "." of a path with neither prefix nor root, and
            // every "." of a verbatim path, stays a component.
            if (verbatim || (first && !path.has_prefix && !path.has_root))
                path.components.push_back({PathComponentKind::CurrentDir, part});
        } else if (part == "..") {
            // Kept as written and not resolved against the component before it, so "a\..\b" yields
            // three components.
            path.components.push_back({PathComponentKind::ParentDir, part});
        } else if (!part.empty()) {
            path.components.push_back({PathComponentKind::Normal, part});
        }
        first = false;
        if (end >= text.size()) break;
        i = end + 1;
    }
    return path;
}

}  // namespace qv
