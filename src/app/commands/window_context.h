// What the commands that act on the window, the tray, the clipboard and the
// native dialogs need of the running application. They run on the
// invocation worker and reach GTK only through `executor`.
#pragma once

#include <functional>
#include <string>

#include "app/commands/api_state.h"
#include "app/state/app_state.h"
#include "lang/result.h"

namespace qv {

class MainThreadExecutor;
class MainWindow;

struct WindowCommandContext {
    MainThreadExecutor* executor = nullptr;
    ApiState* api = nullptr;
    AppState* app = nullptr;
    // On the main thread: the window labelled "main", or null while there is
    // none (before it is built, after it is gone).
    std::function<MainWindow*()> main_window;
    // The tray's native "quit": ends the application with status 0.
    std::function<void()> quit;
};

// `app.title` of the running application, copied under AppState's lock.
Result<std::string> running_app_title(AppState& app);

}  // namespace qv
