/*
 * Expands an absolute pattern against the file system one component at a time and, separately,
 * turns a relative path into a "/"-joined package path. A pattern is checked whole before any
 * folder is read. A list of candidate paths then starts at "/" and is replaced by the matches of
 * each component in turn, so what one step finds is where the next one looks. Failures come back
 * as bundle errors, and the two jobs share no state.
 */
#include "bundle/pack_glob.h"

#include <fnmatch.h>

#include <algorithm>
#include <system_error>

#include "bundle/windows_path.h"
#include "lang/utf8_valid.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// A component without these characters is looked up by name, which spares listing its folder.
bool has_wildcard(std::string_view component) { return component.find_first_of("*?[") != std::string_view::npos; }

DesktopError syntax_error(std::size_t position, const char* reason) {
    return DesktopError::bundle("Pattern syntax error near position " + std::to_string(position) + ": " + reason);
}

Result<void, DesktopError> check_glob(std::string_view glob) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < glob.size(); ++i) {
        if (glob[i] == '/') start = i + 1;
        if (glob[i] == '*' && i + 1 < glob.size() && glob[i + 1] == '*') {
            if (i + 2 < glob.size() && glob[i + 2] == '*') return fail(syntax_error(i, "wildcards are either regular `*` or recursive `**`"));
            const bool whole = i == start && (i + 2 == glob.size() || glob[i + 2] == '/');
            if (!whole) return fail(syntax_error(i, "recursive wildcards must form a single path component"));
            // Steps over the second star, which would otherwise be tested as the start of another
            // pair.
            ++i;
        } else if (glob[i] == '[') {
            // The search begins two bytes on, so a "]" directly after "[" is a member of the
            // class: "[]a]" closes at index 3, not 1.
            const std::size_t close = glob.find(']', i + 2);
            if (close == std::string_view::npos) return fail(syntax_error(i, "invalid range pattern"));
            i = close;
        }
    }
    return {};
}

// Adds the folder itself before its descendants, so "**" also matches no folder at all. Links to
// folders are not entered, which keeps a link cycle from recursing forever. A folder that cannot
// be listed stays in the result without its children.
void walk_all_folders(const fs::path& folder, std::vector<fs::path>& out) {
    out.push_back(folder);
    std::error_code ec;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) children.push_back(it->path());
    std::sort(children.begin(), children.end());
    for (const auto& child : children) walk_all_folders(child, out);
}

}  // namespace

Result<std::vector<fs::path>, DesktopError> pack_glob_matches(std::string_view glob) {
    if (auto checked = check_glob(glob); !checked) return fail(std::move(checked.error()));
    std::vector<fs::path> current{"/"};
    std::size_t at = 1;
    while (at <= glob.size()) {
        // With no further "/" the minimum is the pattern's length, so the last component is taken
        // and `at` then passes the end and stops the loop.
        const std::size_t end = std::min(glob.find('/', at), glob.size());
        const std::string component(glob.substr(at, end - at));
        at = end + 1;
        // Doubled or trailing slashes and "." keep the candidates as they are, so "/a//./b" is
        // walked as "/a/b".
        if (component.empty() || component == ".") continue;
        std::vector<fs::path> next;
        for (const fs::path& base : current) {
            std::error_code ec;
            if (component == "**") {
                if (fs::is_directory(base, ec)) walk_all_folders(base, next);
            } else if (!has_wildcard(component)) {
                // exists follows links, so a link whose target is gone does not match.
                if (fs::exists(base / component, ec)) next.push_back(base / component);
            } else if (fs::is_directory(base, ec)) {
                fs::directory_iterator it(base, ec);
                // A folder that cannot be opened here fails the whole pattern, unlike one met
                // inside the "**" walk.
                if (ec) return fail(DesktopError::bundle("attempting to read `" + base.string() + "` resulted in an error: " + ec.message()));
                for (fs::directory_iterator end_it; it != end_it; it.increment(ec)) {
                    if (ec) break;
                    // With no flags set, fnmatch gives a leading dot no special treatment, so "*"
                    // matches hidden names too.
                    if (::fnmatch(component.c_str(), it->path().filename().c_str(), 0) == 0) next.push_back(it->path());
                }
            }
        }
        std::sort(next.begin(), next.end());
        next.erase(std::unique(next.begin(), next.end()), next.end());
        current = std::move(next);
    }
    // A pattern that matches nothing gives an empty list, not an error.
    return current;
}

// Rebuilds the path from its parsed components instead of editing the text. "." components vanish,
// while "..", a prefix or a root is refused.
Result<std::string, DesktopError> bundle_path_from_relative(const fs::path& relative) {
    const std::string text = relative.string();
    std::string joined;
    for (const auto& component : parse_windows_path(text).components) {
        switch (component.kind) {
            case PathComponentKind::CurrentDir: continue;
            case PathComponentKind::ParentDir: return fail(DesktopError::bundle("Bundle path cannot contain ..: " + text));
            case PathComponentKind::Prefix:
            case PathComponentKind::Root: return fail(DesktopError::bundle("Bundle path must be relative: " + text));
            case PathComponentKind::Normal:
                if (!utf8_is_valid(component.text)) return fail(DesktopError::bundle("Resource path is not valid UTF-8: " + text));
                if (!joined.empty()) joined += '/';
                joined += component.text;
        }
    }
    // Reached when no plain component was found, as with a path of "." alone.
    if (joined.empty()) return fail(DesktopError::bundle("Bundle path cannot be empty"));
    return joined;
}

}  // namespace qv
