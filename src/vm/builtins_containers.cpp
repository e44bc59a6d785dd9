// `array` and `object`: a list or a map of the argument. A value already of
// the wanted kind is returned itself, shared; other forms copy each element
// once (value_clone: containers inside stay shared).
#include <string>

#include "vm/builtins.h"
#include "vm/iterators.h"

namespace qv {

CallResult builtin_array(Vm&, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    if (args.empty()) return Value::new_array();
    Value& v = args[0];
    ValueItems items;
    switch (v.kind()) {
        case ValueKind::Null:
        case ValueKind::Empty: break;
        case ValueKind::Array: return std::move(v);
        case ValueKind::String: {
            CharCursor cursor{v.text()};
            items.reserve(v.text().size());
            while (auto ch = string_chars_values_next(cursor)) items.push_back(std::move(*ch));
            break;
        }
        case ValueKind::Object: {
            const ObjectMap& map = v.as_object().map;
            items.reserve(map.size());
            for (const auto& entry : map) items.push_back(value_clone(entry.value));
            break;
        }
        default: items.push_back(std::move(v)); break;
    }
    return Value::array(make_ref<ArrayObject>(std::move(items)));
}

CallResult builtin_object(Vm&, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    if (args.empty()) return Value::new_object();
    Value& v = args[0];
    if (v.is_object()) return std::move(v);
    ObjectMap map;
    if (v.is_array()) {
        const ValueItems& items = v.as_array().items;
        map.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i)
            map.set(StringObject::make(std::to_string(i)), value_clone(items[i]));
    } else {
        map.set(StringObject::make("value"), std::move(v));
    }
    return Value::object(make_ref<MapObject>(std::move(map)));
}

}  // namespace qv
