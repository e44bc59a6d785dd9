// The network module's registration of the handle kinds.
#pragma once

#include <cstdint>

#include "runtime/net_handle.h"

namespace qv {

class Registry;

// The handles' properties ("addr", "type"); their methods, and the `net`
// module, are not built yet.
void register_net(Registry& r);

}  // namespace qv
