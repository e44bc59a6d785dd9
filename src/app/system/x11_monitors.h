// The monitors of the X display as the screen capture reads them.
#pragma once

#include <memory>

#include "app/commands/screen_capture.h"

namespace qv {

// Each listing opens a connection of its own, used by that capture alone.
std::unique_ptr<MonitorSource> x11_monitor_source();

}  // namespace qv
