/*
 * Keeps one entry per folder, whose recursive flag can turn on but never off.
 */
#include "bundle/watch_roots.h"

namespace qv {

void watch_roots_insert(WatchRoots& roots, const std::filesystem::path& dir, bool recursive) {
    auto [it, added] = roots.try_emplace(dir, WatchRoot{dir, recursive});
    if (!added) it->second.recursive = it->second.recursive || recursive;
}

}  // namespace qv
