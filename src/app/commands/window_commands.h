// The window commands: title, geometry, colour, states, close settings, native
// drags and resizes, attention and developer tools of the main window.
#pragma once

#include "app/commands/window_context.h"

namespace qv {

class CommandDispatcher;

// Puts the thirty window_* commands in place. `context`'s members must
// outlive the calls; the close mode "tray" enables the default tray through
// the tray commands' tray_enable_default.
void register_window_commands(CommandDispatcher& dispatcher, const WindowCommandContext& context);

}  // namespace qv
