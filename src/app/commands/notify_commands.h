// System notifications (libnotify), with the permission the platform always
// grants.
#pragma once

#include "app/commands/window_context.h"

namespace qv {

class CommandDispatcher;

// Puts notify_permission_state, notify_request_permission and notify_show in
// place. Notifications are sent from a thread of their own, so that a slow
// notification server holds neither the window nor the other commands; the
// thread ends when the dispatcher's handlers go.
void register_notify_commands(CommandDispatcher& dispatcher, const WindowCommandContext& context);

}  // namespace qv
