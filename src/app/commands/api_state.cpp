/*
 * Turns a failed lock on the shared shell state into one fixed error text, so callers handle a
 * Result, not an empty guard.
 */
#include "app/commands/api_state.h"

namespace qv {

Result<ApiState::Guard> lock_api_state(ApiState& state) {
    auto guard = state.lock();
    if (!guard) return fail(std::string(kApiStateCorrupted));
    return std::move(*guard);
}

Result<bool> tray_is_enabled(ApiState& state) {
    auto guard = lock_api_state(state);
    if (!guard) return fail(std::move(guard).error());
    return guard.value()->tray != nullptr;
}

}  // namespace qv
