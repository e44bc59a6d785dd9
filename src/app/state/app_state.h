// The running desktop application: the runtime record that describes it,
// and `AppState`, the managed state that holds that record under one
// poisonable lock.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/launch_kind.h"
#include "app/state/temp_dir_guard.h"
#include "app/state/vm_worker_handle.h"
#include "bundle/app_json.h"
#include "bundle/app_source.h"
#include "bundle/desktop_error.h"
#include "lang/result.h"
#include "net/runtime/guarded_state.h"

namespace qv {

// What `server.qv` left: the address the window opens in server mode, and
// the folder it ran in (empty for a project folder).
struct LocalService {
    std::optional<std::string> address;
    TempDirGuard folder;
};

struct AppRuntime {
    AppSource source;
    std::filesystem::path project_root;
    std::vector<std::string> app_args;
    AppJson config;
    // Both set when the start failed: the page shown instead of the entry,
    // and the failure's plain text.
    std::optional<std::string> error_page;
    std::optional<std::string> error_message;
    std::optional<LocalService> local_service;
    // Set together when a main script runs; the folder is empty for a project folder.
    std::shared_ptr<VmWorkerHandle> vm_worker;
    std::optional<TempDirGuard> vm_folder;
    LaunchKind launch_kind = LaunchKind::ProjectDirectory;
};

struct AppState {
    GuardedState<AppRuntime> runtime;
    // Running from a project folder: written once before the state is
    // shared, only read afterwards.
    bool development = false;
};

using AppRuntimeGuard = GuardedState<AppRuntime>::Guard;

inline constexpr std::string_view kAppStatePoisonedText = "desktop runtime state lock is poisoned";

// The locked record, or the Runtime error kAppStatePoisonedText once a
// failure escaped while the lock was held. The lock is not re-entrant.
Result<AppRuntimeGuard, DesktopError> lock_app_state(AppState& state);

}  // namespace qv
