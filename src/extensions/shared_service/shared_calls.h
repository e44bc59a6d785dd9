// A call of a shared extension's function or object method, once the
// manager has checked the entry and the arity: the path-role arguments and
// the encoding on the calling thread, the invocation on a worker, then the
// result's decoding and check and the routes of the objects it returns.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "extensions/descriptors/bindings.h"
#include "extensions/shared_service/shared_service.h"

namespace qv {

struct SharedCallSite {
    std::uint32_t call_id = 0;
    std::string_view call;  // display name: the function's, or "{type}.{method}"
    const std::vector<BindingParam>* params = nullptr;
    std::string_view returns;
    std::string_view script_dir;  // of the calling script, for path roles
};

// A plain function: the next worker in turn.
Result<Value> shared_call_function(SharedExtensionService& service, const SharedCallSite& site,
                                   std::vector<Value> args);

// A method of the object that `receiver` names (a host handle): its home
// worker, with the module's own object id. A disposing method removes the
// route once it succeeded.
Result<Value> shared_call_method(SharedExtensionService& service, const SharedCallSite& site,
                                 const ExtensionObjectHandle& receiver, bool disposes, std::vector<Value> args);

}  // namespace qv
