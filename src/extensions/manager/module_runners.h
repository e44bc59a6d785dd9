// The runners a loaded module's kind and mode choose (runner_table.cpp):
// the calls of a script library, of a thread-local WebAssembly module and
// of a shared one, past the manager's checks of the entry and the arity.
#pragma once

#include <memory>

#include "extensions/manager/extension_runner.h"
#include "extensions/script_runner/pure_module.h"

namespace qv {

class WasmRunner;
class SharedExtensionService;

// `functions` are the module's bindings functions in their order (slots).
std::unique_ptr<const ExtensionRunner> make_script_runner(const PureModule& module,
                                                          const std::vector<BindingFunction>& functions);
std::unique_ptr<const ExtensionRunner> make_wasm_thread_local_runner(std::shared_ptr<const WasmRunner> runner);
std::unique_ptr<const ExtensionRunner> make_wasm_shared_runner(std::shared_ptr<SharedExtensionService> service);

}  // namespace qv
