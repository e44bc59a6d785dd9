#include "bundle/desktop_subcommand.h"

namespace qv {

// Placeholders until the desktop shell lands.
Result<void, DesktopError> run_desktop_subcommand() {
    return fail(DesktopError::desktop("the desktop engine is not built yet"));
}

bool show_startup_failure_dialog(const DesktopError&) {
    return false;
}

}  // namespace qv
