// Loading a project's extensions: the `.qvs` files directly in the root's
// `extensions` folder or in its immediate subfolders (links ignored), in
// byte order of their paths, each read, given its runner and registered;
// the first fault ends the whole load.
#pragma once

#include <memory>
#include <string_view>

#include "extensions/manager/extension_tables.h"

namespace qv {

// Null when the project has no package.
Result<std::shared_ptr<LoadedExtensionManager>> load_extension_manager(std::string_view root);

// As the Vm's host hook wants it.
Result<std::shared_ptr<ExtensionManager>> load_extension_manager_shared(std::string_view root);

}  // namespace qv
