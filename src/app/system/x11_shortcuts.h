// Global shortcuts as key grabs on the X display: presses reach
// on_shortcut_event from the grabs' event thread.
#pragma once

#include <memory>

#include "app/commands/shortcut_commands.h"

namespace qv {

class PageEventSink;

// The display is opened at the first registration. `state` and `sink`
// outlive the facility.
std::unique_ptr<ShortcutFacility> x11_shortcut_facility(ShortcutState& state, PageEventSink& sink);

}  // namespace qv
