// Methods of Int and Float receivers. Not built yet: every name answers Empty.
#include "vm/methods.h"

namespace qv {

CallResult number_method(Vm&, const Value&, std::string_view, std::vector<Value>&, std::uint64_t) { return Value::empty(); }

}  // namespace qv
