// Development mode's hot reload: the thread "qv-app-dev-watch" watches the
// project folder, and when a file of the application changes (one reload
// per burst, a quiet period after the last change) rebuilds the runtime
// state from app.json, re-applies the window's options and opens the start
// address again.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/state/app_state.h"

namespace qv {

// What a reload asks of the main window; called on the watch thread, each
// waits for the window's answer.
struct DevWatchWindow {
    // Title, size, resizable, fullscreen, decorations, always on top.
    std::function<Result<void, DesktopError>(const AppJson& config)> apply_options;
    // Reloads the page when `url` is its address, else replaces it by `url`.
    std::function<Result<void, DesktopError>(const std::string& url)> navigate;
};

class DevWatch {
public:
    // Null when the thread cannot start (the application then runs without
    // the watch). `state` outlives the watch.
    static std::unique_ptr<DevWatch> start(AppState& state, DevWatchWindow window);
    // Stops the thread and waits for it (a reload under way finishes first).
    ~DevWatch();
    DevWatch(const DevWatch&) = delete;
    DevWatch& operator=(const DevWatch&) = delete;

    struct Shared;

private:
    explicit DevWatch(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

// One reload: the new state in place of the old (or the failure, the state
// unchanged unless the failure came after the replacement).
Result<void, DesktopError> dev_hot_reload(AppState& state, const DevWatchWindow& window);

}  // namespace qv
