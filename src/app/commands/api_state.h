// The shell's own managed state: the close settings of the main window, the
// tray and the page's folder watches, under one lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lang/result.h"
#include "net/runtime/guarded_state.h"

namespace qv {

enum class CloseMode { Exit, Hide, Tray };

// What the tray and watch commands keep; each of their groups defines it.
struct TrayHandle;
struct WatchEntry;

struct ApiFields {
    std::shared_ptr<TrayHandle> tray;  // the enabled tray, or none
    CloseMode close_mode = CloseMode::Exit;
    bool close_intercept = false;
    bool close_now = false;
    std::map<std::string, std::shared_ptr<WatchEntry>> watchers;
};

using ApiState = GuardedState<ApiFields>;

inline constexpr std::string_view kApiStateCorrupted = "Desktop API state is corrupted";

Result<ApiState::Guard> lock_api_state(ApiState& state);
Result<bool> tray_is_enabled(ApiState& state);

}  // namespace qv
