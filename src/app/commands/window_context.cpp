/*
 * Hands out the configured title as a copy, or the lock's error as text.
 */
#include "app/commands/window_context.h"

namespace qv {

Result<std::string> running_app_title(AppState& app) {
    auto runtime = lock_app_state(app);
    if (!runtime) return fail(runtime.error().display_text());
    return (*runtime)->config.app.title;
}

}  // namespace qv
