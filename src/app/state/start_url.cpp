/*
 * Reads the runtime record to answer where the window goes first and which name the application's
 * data uses.
 */
#include "app/state/start_url.h"

#include "app/state/entry_url.h"

namespace qv {

Result<std::string, DesktopError> app_start_url(const AppRuntime& runtime) {
    // The error page comes first, so a failed start never has its entry checked.
    if (runtime.error_page) return error_page_url();
    std::optional<std::string> address;
    if (runtime.local_service) address = runtime.local_service->address;
    const auto exists = [&](std::string_view path) { return app_source_exists(runtime.source, path); };
    return entry_url_for_mode(runtime.config, address, exists);
}

Result<std::string> app_data_name(AppState& state) {
    // The caller must not already hold this lock, which is not re-entrant; the name is copied out
    // before it is released.
    auto guard = lock_app_state(state);
    if (!guard) return fail(guard.error().display_text());
    const AppInfo& app = (**guard).config.app;
    return app.id_generated ? app.name : app.id;
}

}  // namespace qv
