// Whether a file-system event in a project run in development mode means the
// application must reload.
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "bundle/watch_patterns.h"

namespace qv {

struct WatchSettings {
    std::filesystem::path project_root;
    // The resources come from the project folder and dev.watch is on.
    bool watch_resources = false;
    std::vector<WatchPattern> patterns;
    std::vector<WatchPattern> excludes;
};

// True when some path of the event, taken lexically below the project root,
// is "app.json", or (with resource watching on) lies under, equals or is a
// folder above a watched pattern and matches no exclude. Paths outside the
// root, or climbing above the file system's root, are ignored.
bool watch_event_is_relevant(const WatchSettings& settings, std::span<const std::filesystem::path> paths);

}  // namespace qv
