// The extension manager as the Vm sees it: the extensions subsystem
// implements it; a Vm holds one shared manager (child machines share it)
// once the script folder's extensions are loaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vm/vm.h"

namespace qv {

// An extension function, installed as a global of that name.
struct ExtensionEntry {
    std::string name;
    std::uint64_t module_id = 0;
    std::uint32_t call_id = 0;
};

class ExtensionManager {
public:
    virtual ~ExtensionManager() = default;
    virtual std::vector<ExtensionEntry> entries() const = 0;
    // An ExtensionFunction value called with `args`.
    virtual CallResult call_function(Vm& vm, const Value& entry, std::vector<Value> args, std::uint64_t pc) = 0;
    // A method bound to an extension object's type; false: member lookup
    // answers Empty.
    virtual bool has_method(const ExtensionObjectHandle& object, std::string_view name) const = 0;
    virtual CallResult call_method(Vm& vm, const Value& receiver, std::string_view name, std::vector<Value> args,
                                   std::uint64_t pc) = 0;
};

}  // namespace qv
