// Proof that the extension manager could load a package with a given
// project folder: its runner prepared as a load prepares it (module index 0)
// and its names registered into a fresh manager; both are then dropped.
#pragma once

#include <string_view>

#include "extensions/package/package_reader.h"

namespace qv {

Result<void> validate_extension_loadable(const ExtensionPackage& package, std::string_view project_root);

}  // namespace qv
