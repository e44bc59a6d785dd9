// What the Vm needs from the layers above it, as one record the host fills
// at start-up (before the first Vm runs). An unset hook answers as a
// process without that service would.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "lang/result.h"

namespace qv {

class ExtensionManager;

struct HostHooks {
    // The extensions of a script folder: null when the folder has none, or
    // the loader's error text.
    Result<std::shared_ptr<ExtensionManager>> (*load_extension_manager)(std::string_view root) = nullptr;
    // The I/O runtime's default time limit (30 seconds without one).
    std::chrono::milliseconds (*io_default_timeout)() = nullptr;
};

void set_host_hooks(const HostHooks& hooks);
const HostHooks& host_hooks() noexcept;

}  // namespace qv
