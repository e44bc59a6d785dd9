// Plain text on the system clipboard.
#pragma once

#include <string>

#include "app/commands/window_context.h"
#include "lang/result.h"

namespace qv {

class CommandDispatcher;
class MainThreadExecutor;

// Any thread but the main one: the text on the clipboard, or "Write
// clipboard text failed: {}".
Result<void> write_clipboard_text(MainThreadExecutor& executor, const std::string& text);

// Puts clipboard_read_text, clipboard_write_text and clipboard_clear in place.
void register_clipboard_commands(CommandDispatcher& dispatcher, const WindowCommandContext& context);

}  // namespace qv
