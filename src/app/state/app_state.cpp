/*
 * Takes the state's lock and turns a poisoned lock into an ordinary Runtime error.
 */
#include "app/state/app_state.h"

namespace qv {

Result<AppRuntimeGuard, DesktopError> lock_app_state(AppState& state) {
    auto guard = state.runtime.lock();
    if (!guard) return fail(DesktopError::runtime(std::string(kAppStatePoisonedText)));
    return std::move(*guard);
}

}  // namespace qv
