// Conversion and inspection built-ins: each reads only its first argument
// and never fails; a missing argument gives the neutral result.
#include "vm/builtins.h"

namespace qv {

CallResult builtin_bool(Vm&, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    return Value::boolean(!args.empty() && value_truthy(args[0]));
}

CallResult builtin_type(Vm&, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    if (args.empty()) return Value::string("Empty");
    return Value::string(value_type_name(args[0]));
}

CallResult builtin_number(Vm&, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    if (args.empty()) return Value::null();
    return value_to_number(args[0]);
}

CallResult builtin_string(Vm&, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    if (args.empty()) return Value::string("");
    // A text is already its own display text: share it.
    if (args[0].is_string()) return std::move(args[0]);
    return Value::string(value_to_string(args[0]));
}

CallResult builtin_float(Vm&, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    return Value::number(args.empty() ? 0.0 : value_to_float_lossy(args[0]));
}

CallResult builtin_int(Vm&, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    return Value::integer(args.empty() ? 0 : value_to_int_lossy(args[0]));
}

CallResult builtin_json(Vm&, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    if (args.empty()) return Value::string("null");
    return Value::string(value_to_json(args[0]));
}

CallResult builtin_is_null(Vm&, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    return Value::boolean(!args.empty() && args[0].is_null());
}

CallResult builtin_is_empty(Vm&, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    if (args.empty()) return Value::boolean(true);
    const Value& v = args[0];
    switch (v.kind()) {
        case ValueKind::Null:
        case ValueKind::Empty: return Value::boolean(true);
        case ValueKind::String: return Value::boolean(v.text().empty());
        case ValueKind::Array: return Value::boolean(v.as_array().items.empty());
        case ValueKind::Object: return Value::boolean(v.as_object().map.empty());
        case ValueKind::Instance: return Value::boolean(!v.as_instance().has_members());
        // Byte strings count as present even when they hold no bytes.
        default: return Value::boolean(false);
    }
}

}  // namespace qv
