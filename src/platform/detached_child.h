// Starting a program that nobody waits for: it runs on its own, and a
// thread of ours reaps it when it ends, so that it never stays a zombie.
#pragma once

#include "platform/child_process.h"

namespace qv {

// Starts the child as child_spawn does; its standard streams must not be
// pipes. Gives its process id; failures are errno values.
int child_spawn_detached(const ChildSpec& spec, int& pid);

}  // namespace qv
