// One set-up pass of development watching: from the project's folder and
// configuration, what counts as a change (the watch and exclude patterns)
// and which folders to watch, each once, recursive only where a pattern
// needs it.
#pragma once

#include <filesystem>

#include "bundle/app_json.h"
#include "bundle/desktop_error.h"
#include "bundle/watch_relevance.h"
#include "bundle/watch_roots.h"
#include "lang/result.h"

namespace qv {

struct DevWatchPlan {
    WatchSettings settings;
    WatchRoots folders;
    std::uint64_t delay_millis = 0;
};

// `root` as the runtime record keeps it; `resources_from_folder` when the
// application's resources come from that folder.
Result<DevWatchPlan, DesktopError> plan_dev_watch(const std::filesystem::path& root, const AppJson& config,
                                                  bool resources_from_folder);

}  // namespace qv
