// Paths as text, by the operating system's rules: "/" separates components,
// a leading "/" is the root, a backslash is an ordinary character. Nothing
// here touches the file system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

enum class PathPart { Root, CurDir, ParentDir, Name };

// One component and where it lies in the text it was read from.
struct PathTextComponent {
    PathPart part;
    std::string_view text;
    std::size_t end;  // offset just past the component
};

// The components of a path: the root, then names, "." and "..". Repeated
// separators count as one and a trailing one is ignored; a "." is a
// component only at the start of a relative path.
std::vector<PathTextComponent> path_components(std::string_view path);

// `path` with `component` pushed on: an absolute component replaces it,
// anything else is appended after a separator when one is missing.
void path_push(std::string& path, std::string_view component);

// "." dropped, ".." removes the name before it; a ".." that finds no name is
// kept, also right after the root (where the system reads it as the root).
// An empty result is ".".
std::string path_normalize_lexical(std::string_view path);
// The same for display, except that a ".." right after the root is dropped
// and an empty result stays empty.
std::string path_normalize_display(std::string_view path);
// The path's text for display: invalid UTF-8 replaced; separators are
// already "/" here.
std::string path_to_slash_string(std::string_view path);

// The path without its last component; none for a root, the empty path or
// a path ending in the root. Not normalised: the text as written.
std::optional<std::string_view> path_parent(std::string_view path);
// The last component when it is a name (not "..", "." or the root).
std::optional<std::string_view> path_file_name(std::string_view path);
// The file name before its last dot; a name whose only dot leads is whole.
std::optional<std::string_view> path_file_stem(std::string_view path);
// The file name after its last dot; none without a dot or with only a leading one.
std::optional<std::string_view> path_extension(std::string_view path);

inline bool path_is_absolute(std::string_view path) { return path.starts_with('/'); }

}  // namespace qv
