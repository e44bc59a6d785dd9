// The tray icon and its menu (Ayatana AppIndicator): the five tray commands
// and the default tray that the close mode "tray" shows.
#pragma once

#include <functional>

#include "app/commands/window_context.h"
#include "lang/result.h"

namespace qv {

class CommandDispatcher;

// Puts tray_enable, tray_disable, tray_set_icon, tray_set_tooltip and
// tray_set_menu in place. `context`'s members must outlive the calls.
void register_tray_commands(CommandDispatcher& dispatcher, const WindowCommandContext& context);

// The tray with "Show Window" and "Quit", acted on natively as well, unless a
// tray is enabled already. Any thread; on another than the main thread it
// waits for the main thread's part.
Result<void> tray_enable_default(const WindowCommandContext& context);

// For MainWindowOptions::enable_default_tray (the close handler ignores the
// failure).
std::function<void()> default_tray_enabler(const WindowCommandContext& context);

}  // namespace qv
