// Folder watches for the page: app_watch_path starts one under an id the
// page chooses, and each change it sees reaches the registering window as
// the page event "qv://app/watch_path"; app_unwatch_path stops one or all.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "app/commands/api_state.h"
#include "lang/result.h"

namespace qv {

class CommandDispatcher;
class FolderWatcher;
class PageEventSink;

inline constexpr std::size_t kMaxFileWatchers = 64;
inline constexpr std::string_view kWatchPathEvent = "qv://app/watch_path";

// One running watch; releasing it stops the watcher.
struct WatchEntry {
    std::unique_ptr<FolderWatcher> watcher;
    ~WatchEntry();
};

// The events go to `sink`, which must outlive the watches in `state`.
Result<void> app_watch_path(ApiState& state, PageEventSink& sink, const std::string& window_label,
                            const std::string& watch_id, const std::string& path, bool recursive);
Result<void> app_unwatch_path(ApiState& state, const std::optional<std::string>& watch_id);

void register_watch_commands(CommandDispatcher& dispatcher, ApiState& state, PageEventSink& sink);

}  // namespace qv
