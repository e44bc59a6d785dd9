// Stand-ins for the modules not built yet. Each routes the calls that reach
// its module to a clear error naming the module and the method, instead of
// answering Empty; a module that registers itself replaces its stand-in, and
// its lines here go away with it. (The net module keeps its own stand-ins
// for the methods of the UDP and WebSocket handles.) Every module with a
// constructor of its own is built now, so none is left here.
#include "vm/registry.h"

namespace qv {

void register_unbuilt_modules(Registry&) {}

}  // namespace qv
