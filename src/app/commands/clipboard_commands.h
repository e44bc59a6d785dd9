// Plain text on the system clipboard.
#pragma once

#include "app/commands/window_context.h"

namespace qv {

class CommandDispatcher;

// Puts clipboard_read_text, clipboard_write_text and clipboard_clear in place.
void register_clipboard_commands(CommandDispatcher& dispatcher, const WindowCommandContext& context);

}  // namespace qv
