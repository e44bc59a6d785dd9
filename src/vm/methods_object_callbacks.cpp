// The Object methods that call a script function for each entry.
#include "vm/methods_object_internal.h"
#include "vm/script_callback.h"

namespace qv {

CallResult object_callback_method(Vm& vm, const Chunk& calling_chunk, const Value& receiver,
                                  ObjectCallbackMethod method, std::vector<Value>& args, std::uint64_t pc) {
    using M = ObjectCallbackMethod;
    ScriptCallback callback(vm, calling_chunk, args.empty() ? Value::empty() : args[0], pc);
    // Callbacks may change the object; only the entries present now are visited.
    const std::vector<ObjectMap::Entry> entries = receiver.as_object().map.entries();
    ObjectMap out;  // the result of map and filter
    if (method == M::Map) out.reserve(entries.size());
    const std::size_t read = callback.arguments_read(3);
    for (const auto& entry : entries) {
        // (value, key, object): the last two only when the callback reads
        // them; the value alone is read where it lies.
        if (read <= 1) {
            if (!callback.call(&entry.value, 1)) return callback.failure();
        } else {
            Value call_args[3] = {entry.value, Value::string(entry.key), Value()};
            if (read > 2) call_args[2] = receiver;
            if (!callback.call(call_args, 3)) return callback.failure();
        }
        Value& result = callback.result();
        switch (method) {
            case M::Each: break;
            case M::Map: out.set(entry.key, std::move(result)); break;
            case M::Filter:
                if (value_truthy(result)) out.set(entry.key, entry.value);
                break;
            case M::Every:
                if (!value_truthy(result)) return Value::boolean(false);
                break;
            case M::Some:
                if (value_truthy(result)) return Value::boolean(true);
                break;
            case M::Find:
                if (value_truthy(result)) return entry.value;
                break;
            case M::FindKey:
                if (value_truthy(result)) return Value::string(entry.key);
                break;
        }
    }
    switch (method) {
        case M::Each: return receiver;
        case M::Map:
        case M::Filter: return value_object_from_map(std::move(out));
        case M::Every: return Value::boolean(true);
        case M::Some: return Value::boolean(false);
        case M::Find:
        case M::FindKey: break;
    }
    return Value::empty();
}

}  // namespace qv
