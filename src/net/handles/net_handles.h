// The network module's registration of the handle kinds.
#pragma once

#include <cstdint>

#include "runtime/net_handle.h"
#include "vm/vm.h"

namespace qv {

class Registry;

// net(): the Net module value.
CallResult builtin_net(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);

// The `net` global and the handles' properties ("addr", "type"); the
// methods of the handles and of the Net value are not built yet.
void register_net(Registry& r);

}  // namespace qv
