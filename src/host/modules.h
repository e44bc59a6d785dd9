// The host's start-up: the list of modules and the hooks the Vm calls.
#pragma once

namespace qv {

// Sets the module list and the Vm's host hooks; once, before the first Vm
// runs. Calling it again changes nothing.
void start_host();

}  // namespace qv
