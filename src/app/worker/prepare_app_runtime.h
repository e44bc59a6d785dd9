// Completing a runtime record once its source and configuration are known:
// `server.qv` run, the main script's worker started, the entry checked.
#pragma once

#include "app/state/app_state.h"

namespace qv {

// Never fails: the first failure becomes the record's start-up error page
// (with the error's display text), and what that step made is let go.
AppRuntime prepare_app_runtime(AppRuntime runtime);

}  // namespace qv
