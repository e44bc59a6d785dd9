#include "extensions/ext_cli.h"

namespace qv {

// Both tools answer a plain error until the extension system lands.
Result<void> ext_command(const std::vector<std::string>&) {
    return fail("Extension tools are not built yet");
}

Result<void> install_from_registry(const std::vector<std::string>&) {
    return fail("Installing extensions from the registry is not built yet");
}

}  // namespace qv
