// The folders development mode watches, each once, recursive when any of its
// reasons needs it.
#pragma once

#include <filesystem>
#include <map>

namespace qv {

struct WatchRoot {
    std::filesystem::path path;
    bool recursive = false;
};

// Keyed by folder, compared component by component ("a//b" is "a/b").
using WatchRoots = std::map<std::filesystem::path, WatchRoot>;

// Adds the folder, or ORs `recursive` into the entry already there (which
// keeps the path it was first given as).
void watch_roots_insert(WatchRoots& roots, const std::filesystem::path& dir, bool recursive);

}  // namespace qv
