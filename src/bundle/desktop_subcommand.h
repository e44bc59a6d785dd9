// The desktop engine's start: its subcommands and the start-up failure dialog.
#pragma once

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

// Runs the desktop subcommand named by the process command line (read here,
// not passed in).
Result<void, DesktopError> run_desktop_subcommand();

// Shows a message box for start-up failures that have one; false when it
// showed nothing and the caller must report the error itself.
bool show_startup_failure_dialog(const DesktopError& error);

}  // namespace qv
