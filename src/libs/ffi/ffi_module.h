// The native-call module.
#pragma once

namespace qv {

class Registry;

// The Ffi kind's member rules; its operations are not built yet.
void register_ffi(Registry& r);

}  // namespace qv
