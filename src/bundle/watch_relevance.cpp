/*
 * Decides whether changed paths call for a reload. Each path is reduced to a project-relative text
 * without touching the disk, so deleted files can be judged too, and is then held against the
 * watched patterns and the excludes. One relevant path settles the answer for the whole event.
 */
#include "bundle/watch_relevance.h"

#include <algorithm>
#include <optional>
#include <string>

#include "bundle/bundle_path.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

// "." dropped and ".." folded into the component before it; none when a ".."
// has nothing left to remove.
std::optional<std::vector<fs::path>> lexical_components(const fs::path& path) {
    std::vector<fs::path> parts;
    for (const fs::path& part : path) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // The root component cannot be popped: "/p/a/../b" becomes "/", "p", "b", but "/.."
            // gives none.
            if (parts.empty() || parts.back() == path.root_path()) return std::nullopt;
            parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    return parts;
}

// The event path below the root, "/"-separated; none when it lies elsewhere.
std::optional<std::string> project_relative(const fs::path& root, const fs::path& event) {
    const auto root_parts = lexical_components(root);
    const auto parts = lexical_components(event.is_absolute() ? event : root / event);
    // Comparing whole components keeps "/work/app2" out of "/work/app". The size test must come
    // first, as `std::equal` reads as many event parts as the root has.
    if (!root_parts || !parts || parts->size() < root_parts->size() ||
        !std::equal(root_parts->begin(), root_parts->end(), parts->begin()))
        return std::nullopt;
    fs::path below;
    for (std::size_t i = root_parts->size(); i < parts->size(); ++i) below /= (*parts)[i];
    auto named = bundle_path_from_relative(below.native());
    if (!named) return std::nullopt;
    return std::move(named.value());
}

bool names_pattern(const WatchPattern& pattern, const std::string& path) {
    // Looser than a plain match, so that an event on a parent folder counts: for the base
    // "assets/img", the path "assets" is named but "ass" is not. A base of "." accepts every path.
    return watch_pattern_matches(pattern, path) || pattern.base == "." || pattern.base == path ||
           (pattern.base.size() > path.size() && pattern.base.compare(0, path.size(), path) == 0 &&
            pattern.base[path.size()] == '/');
}

}  // namespace

bool watch_event_is_relevant(const WatchSettings& settings, std::span<const fs::path> paths) {
    for (const fs::path& event : paths) {
        const auto path = project_relative(settings.project_root, event);
        if (!path) continue;
        // Tested before the watch setting and the excludes, so neither can silence a change to it.
        if (*path == "app.json") return true;
        if (!settings.watch_resources) continue;
        const auto named = [&](const WatchPattern& p) { return names_pattern(p, *path); };
        if (std::none_of(settings.patterns.begin(), settings.patterns.end(), named)) continue;
        const auto excluded = [&](const WatchPattern& p) { return watch_pattern_matches(p, *path); };
        // Excludes use the strict match: excluding "assets/tmp" does not hide an event on "assets"
        // itself. An excluded path only moves the loop on to the next one.
        if (std::none_of(settings.excludes.begin(), settings.excludes.end(), excluded)) return true;
    }
    return false;
}

}  // namespace qv
