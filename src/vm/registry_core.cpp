// The core's registrations: its own built-ins, the QV module, and stand-ins
// for the modules not built yet, which their modules replace when they
// register.
#include "vm/members.h"
#include "vm/registry.h"

namespace qv {

void register_unbuilt_modules(Registry& r);  // modules_not_built.cpp
void register_system_objects(Registry& r);        // members_system.cpp
void register_web_response(Registry& r);          // builtins_web_response.cpp

void register_core(Registry& r) {
    for (const BuiltinEntry& b : core_builtin_table()) r.add_global(b.name, b.fn);
    register_unbuilt_modules(r);
    register_system_objects(r);
    register_web_response(r);
}

}  // namespace qv
