// Argument helpers shared by the method families.
#include "vm/methods.h"

namespace qv {

// A leading array supplies the names by itself and later arguments are ignored; otherwise each
// argument is one name. So (["a", "b"]) and ("a", "b") give the same list.
std::vector<std::string> name_list_argument(const std::vector<Value>& args) {
    std::vector<std::string> names;
    if (!args.empty() && args[0].is(ValueKind::Array)) {
        for (const Value& v : args[0].as_array().items) names.push_back(value_to_string(v));
        return names;
    }
    names.reserve(args.size());
    for (const Value& v : args) names.push_back(value_to_string(v));
    return names;
}

// A null pointer, meaning no argument, is simply not the marker.
bool is_json_pretty_marker(const Value* value) {
    return value && value->is_string() && value->text() == "JSON_PRETTY";
}

bool is_json_pretty_marker(const std::optional<Value>& value) {
    return is_json_pretty_marker(value ? &*value : nullptr);
}

}  // namespace qv
