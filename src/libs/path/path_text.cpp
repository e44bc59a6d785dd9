/*
 * Works on paths purely as text, with "/" as the separator. path_components() splits a path into
 * typed views, and the normalisers and the parent and file name lookups are built on that list, so
 * they agree on repeated slashes and "." parts. Stem and extension in turn start from the file
 * name. The views point into the caller's text, which must outlive them, while the normalisers
 * return new strings.
 */
#include "libs/path/path_text.h"

#include "lang/value.h"

namespace qv {
namespace {

// Invalid UTF-8 becomes U+FFFD: the display text of an Fs value is exactly that.
std::string lossy(std::string_view text) { return value_to_string(Value::text_value(ValueKind::Fs, text)); }

// Components joined back: the root, then the others separated by "/".
std::string components_text(const std::vector<std::string_view>& parts, bool rooted) {
    // The root supplies its own slash, so "a" and "b" give "/a/b" when rooted, and a rooted path
    // without parts gives "/".
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out;
}

// The normalisations differ only in a ".." right after the root.
std::string normalize(std::string_view path, bool keep_parent_of_root) {
    bool rooted = false;
    std::vector<std::string_view> parts;
    for (const PathTextComponent& c : path_components(path)) {
        switch (c.part) {
            case PathPart::Root: rooted = true; break;
            case PathPart::CurDir: break;
            case PathPart::Name: parts.push_back(c.text); break;
            case PathPart::ParentDir:
                // A ".." removes the name before it but never another "..", so "a/../../b" becomes
                // "../b". Right after the root it is kept or dropped by the flag: "/../a" stays as
                // it is or becomes "/a".
                if (!parts.empty() && parts.back() != "..") parts.pop_back();
                else if (!rooted || !parts.empty() || keep_parent_of_root) parts.push_back(c.text);
                break;
        }
    }
    return components_text(parts, rooted);
}

// Splits a file name at its last dot: (before, after); a name whose only
// dot is its first character, and "..", have no after.
std::pair<std::string_view, std::optional<std::string_view>> split_at_dot(std::string_view name) {
    if (name == "..") return {name, std::nullopt};
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
    // A trailing dot gives an extension that is present but empty: "a." splits into "a" and "".
    return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

// Each component also carries the offset just past its end, which path_parent() uses to cut the
// original text.
std::vector<PathTextComponent> path_components(std::string_view path) {
    std::vector<PathTextComponent> out;
    std::size_t i = 0;
    if (path.starts_with('/')) {
        out.push_back({PathPart::Root, path.substr(0, 1), 1});
        i = 1;
    }
    // A "." is kept only as the first part of a relative path: "./a" keeps it, "a/./b" does not.
    const bool leading_dot = out.empty() && path.starts_with('.') && (path.size() == 1 || path[1] == '/');
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const std::string_view part = path.substr(i, j - i);
        if (part == "..") out.push_back({PathPart::ParentDir, part, j});
        else if (part == ".") {
            if (i == 0 && leading_dot) out.push_back({PathPart::CurDir, part, j});
        } else if (!part.empty()) {
            // Doubled and trailing slashes produce empty parts, which are skipped.
            out.push_back({PathPart::Name, part, j});
        }
        i = j + 1;
    }
    return out;
}

void path_push(std::string& path, std::string_view component) {
    if (path_is_absolute(component)) path.clear();
    else if (!path.empty() && !path.ends_with('/')) path += '/';
    path += component;
}

std::string path_normalize_lexical(std::string_view path) {
    std::string out = normalize(path, true);
    // A path that cancels out, such as "a/..", becomes "." here, while path_normalize_display()
    // returns empty text for it.
    return out.empty() ? std::string(".") : out;
}

std::string path_normalize_display(std::string_view path) { return lossy(normalize(path, false)); }

std::string path_to_slash_string(std::string_view path) { return lossy(path); }

std::optional<std::string_view> path_parent(std::string_view path) {
    const auto parts = path_components(path);
    if (parts.empty() || parts.back().part == PathPart::Root) return std::nullopt;
    if (parts.size() == 1) return path.substr(0, 0);
    // Cutting at the end of the component before the last also drops extra slashes: "/a//b/" gives
    // "/a", and "/a" gives "/". A single relative component has an empty parent, not a missing
    // one.
    return path.substr(0, parts[parts.size() - 2].end);
}

std::optional<std::string_view> path_file_name(std::string_view path) {
    const auto parts = path_components(path);
    // A path ending in the root or ".." has no file name. A trailing slash does not matter: "a/b/"
    // gives "b".
    if (parts.empty() || parts.back().part != PathPart::Name) return std::nullopt;
    return parts.back().text;
}

std::optional<std::string_view> path_file_stem(std::string_view path) {
    const auto name = path_file_name(path);
    if (!name) return std::nullopt;
    return split_at_dot(*name).first;
}

std::optional<std::string_view> path_extension(std::string_view path) {
    const auto name = path_file_name(path);
    if (!name) return std::nullopt;
    return split_at_dot(*name).second;
}

}  // namespace qv
