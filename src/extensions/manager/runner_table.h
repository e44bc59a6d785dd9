// Which runner a package gets, by its kind and runtime mode, and the text a
// failure to attach it is wrapped in. A package of a kind whose runner is
// not built refuses to load, naming the kind.
#pragma once

#include <cstdint>
#include <string_view>

#include "extensions/manager/extension_tables.h"

namespace qv {

struct RunnerKind {
    ExtensionKind kind;
    RuntimeMode mode;
    // "Failed to load the ... for extension package `{path}`: {reason}" before the reason.
    std::string_view failure_lead;
    Result<void> (*attach)(LoadedExtensionManager& manager, std::uint64_t module_index, std::string_view root,
                           const ExtensionPackage& package);
};

// The runner of a package's kind and mode.
const RunnerKind& runner_for(const ExtensionManifest& manifest);

}  // namespace qv
