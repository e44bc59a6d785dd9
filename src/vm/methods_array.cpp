// Methods of Array receivers. Not built yet: every name answers Empty.
#include "vm/methods.h"

namespace qv {

CallResult array_method(Vm&, const Chunk&, const Value&, std::string_view, std::vector<Value>&, std::uint64_t) { return Value::empty(); }

}  // namespace qv
