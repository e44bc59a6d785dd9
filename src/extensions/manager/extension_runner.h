// How the calls of one loaded module run, chosen when the package is loaded
// by its kind and mode (runner_table.cpp): in the calling thread's runtime
// of a script library, in the calling thread's instance of a WebAssembly
// module, or on the workers of its shared service. The manager has checked
// the entry or the method and the arity; a failure is the text of the
// calling machine's runtime error.
#pragma once

#include <cstdint>

#include "vm/extension_manager.h"
#include "vm/vm.h"

namespace qv {

struct ExtensionFunctionEntry;
struct ExtensionMethod;

class ExtensionRunner {
public:
    virtual ~ExtensionRunner() = default;
    virtual Result<Value> call_function(Vm& vm, const ExtensionFunctionEntry& entry, ExtensionArgs args) const = 0;
    // `receiver` holds an ExtensionObject of the module.
    virtual Result<Value> call_method(Vm& vm, const Value& receiver, const ExtensionMethod& method,
                                      ExtensionArgs args) const = 0;
};

}  // namespace qv
