// The address a runtime record opens: its start-up error page when it has
// one, else its entry by run mode.
#pragma once

#include <string>

#include "app/state/app_state.h"
#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

Result<std::string, DesktopError> app_start_url(const AppRuntime& runtime);

// The application's data name: `app.id` when app.json gave one, else
// `app.name`; the lock's failure as its text.
Result<std::string> app_data_name(AppState& state);

}  // namespace qv
