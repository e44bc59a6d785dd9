// The `net` module: `net.listen` and `net.connect` read their configuration
// object, dispatch by its `type` to the service that sets the connection or
// listener up, and register the script's callbacks; `resolve`, `interfaces`
// and `local_ip` answer questions about names and addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "vm/vm.h"

namespace qv {

class Registry;

// Every method call on the Net value (the capability was checked before).
CallResult net_module_call(Vm& vm, const Chunk& chunk, std::string_view name, std::vector<Value>& args,
                           std::uint64_t pc);

// The methods other than `listen`; "net has no method `{}`" for the rest.
Result<Value> net_module_methods(std::string_view name, const std::vector<Value>& args);
Result<Value> net_listen(const std::vector<Value>& args, const std::string& script_dir, const std::string& root);
Result<Value> net_connect(const std::vector<Value>& args);

// The `net` global, its value's methods, the handle kinds and the network
// runtime's hooks and figures.
void register_net(Registry& r);

}  // namespace qv
