// Conversion and inspection built-ins.
#include "vm/builtins.h"

namespace qv {

CallResult builtin_type(Vm&, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    if (args.empty()) return Value::string("Empty");
    return Value::string(value_type_name(args[0]));
}

CallResult builtin_string(Vm&, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    if (args.empty()) return Value::string("");
    // A text is already its own display text: share it.
    if (args[0].is_string()) return std::move(args[0]);
    return Value::string(value_to_string(args[0]));
}

}  // namespace qv
