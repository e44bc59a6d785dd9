#include "extensions/tools/loadable_check.h"

#include <span>

#include "extensions/manager/extension_tables.h"
#include "extensions/manager/runner_table.h"

namespace qv {

Result<void> validate_extension_loadable(const ExtensionPackage& package, std::string_view project_root) {
    // The runner the load would attach for the package's kind and mode: a
    // kind whose runner is not built answers as the load does.
    LoadedExtensionManager prepared;
    if (auto attached = runner_for(package.manifest).attach(prepared, 0, project_root, package); !attached)
        return attached;
    LoadedExtensionManager fresh;
    return register_extension_entries(fresh, std::span<const ExtensionPackage>(&package, 1));
}

}  // namespace qv
