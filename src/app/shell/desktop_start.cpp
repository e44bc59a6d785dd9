#include "app/shell/desktop_start.h"

namespace qv {

Result<void, DesktopError> run_desktop_app(const std::optional<std::string>&, std::vector<std::string>) {
    return fail(DesktopError::desktop("the desktop window is not built yet"));
}

}  // namespace qv
