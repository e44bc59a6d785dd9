// Native dialogs: open one file, several files or a folder, choose a file to
// save to, show a message, ask for a confirmation. Each dialog is answered
// from its own response, so an open dialog holds only its own command.
#pragma once

#include "app/commands/window_context.h"

namespace qv {

class CommandDispatcher;

void register_dialog_commands(CommandDispatcher& dispatcher, const WindowCommandContext& context);

}  // namespace qv
