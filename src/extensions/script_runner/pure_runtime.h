// Script extensions at call time. Each thread keeps its own cache of running
// libraries (at most 64): the first call of a library on a thread compiles
// its source and runs its top level in a fresh Vm, which then serves every
// call of that thread; library globals persist between those calls. Objects
// a library returns stay in its runtime's object table and are named by
// handles that carry the runtime's generation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "extensions/script_runner/pure_module.h"
#include "vm/extension_manager.h"
#include "vm/vm.h"

namespace qv {

inline constexpr std::size_t kMaxPureRuntimes = 64;
inline constexpr std::size_t kMaxPureObjects = 4096;

struct PureRuntime {
    PureRuntime();
    ~PureRuntime();
    PureRuntime(const PureRuntime&) = delete;
    PureRuntime& operator=(const PureRuntime&) = delete;

    Vm machine;
    Ref<Chunk> program;
    std::unordered_map<std::uint64_t, Value> objects;  // object id -> the stored value
    std::uint64_t next_object_id = 1;
    const std::uint64_t generation;  // its own: handles of other runtimes never match
    // What the name of each library function called (by slot) resolved to,
    // while the machine's globals keep their shape and the name's global
    // holds what it held then.
    struct Resolved {
        std::uint64_t stamp = 0;
        const Value* global = nullptr;
        Value held;
        Value callee;
    };
    std::vector<Resolved> resolved;
};

// A new runtime: the source compiled again and its top level run (whatever
// it printed dropped). The failure is the report text.
Result<std::unique_ptr<PureRuntime>> pure_runner_create_runtime(const PureModule& module);

// A method call's receiver: its handle and the value stored under it.
struct PureReceiver {
    const ExtensionObjectHandle& handle;
    const Value& stored;
};

// The value a call hands back for the binding's return type: the value
// itself, or for an object type the handle of the stored object.
Result<Value> pure_check_call_result(PureRuntime& runtime, const PureModule& module, const PureReceiver* receiver,
                                     std::string_view returns, Value result);

// What a call of a library function names: the function, and the
// binding's return type with the value kinds it accepts.
struct PureCallSite {
    const std::string& function;
    std::uint32_t slot = 0;  // its place among the module's functions
    std::string_view returns;
    std::uint64_t return_kinds = 0;
};

// A call of the library function in the calling thread's runtime of
// `module`, with the caller's values as they are.
Result<Value> pure_call_function(const PureModule& module, const PureCallSite& site, ExtensionArgs args);
// A method call on the object a handle names; a disposing method removes it.
Result<Value> pure_call_method(const PureModule& module, const ExtensionObjectHandle& receiver,
                               std::string_view method, ExtensionArgs args, std::string_view returns,
                               bool disposes);

// How many runtimes the calling thread keeps (for tests).
std::size_t pure_runtime_count();

}  // namespace qv
