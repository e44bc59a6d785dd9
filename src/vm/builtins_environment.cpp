// Introspection of the global environment: the built-in names (`envs`,
// `has_envs`) and the script's globals (`env`, `has_env`). Operating-system
// variables are the QV module's.
#include <algorithm>

#include "vm/builtins.h"

namespace qv {
namespace {

// The argument's display text; none without an argument.
std::optional<std::string> name_argument(const std::vector<Value>& args) {
    if (args.empty()) return std::nullopt;
    return value_to_string(args[0]);
}

std::optional<Value> builtin_value(std::string_view name) {
    if (auto object = builtin_global_object(name)) return object;
    return builtin_function_value(name);
}

}  // namespace

CallResult builtin_envs(Vm&, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    if (args.empty()) {
        ObjectMap map;
        map.reserve(global_name_table().size());
        for (std::string_view name : global_name_table()) {
            if (auto value = builtin_value(name)) map.set(StringObject::make(name), std::move(*value));
        }
        return Value::object(make_ref<MapObject>(std::move(map)));
    }
    std::string name = value_to_string(args[0]);
    if (name.empty()) return Value::empty();
    return builtin_value(name).value_or(Value::empty());
}

CallResult builtin_env(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    if (args.empty()) {
        // The globals table has no order; listing by name keeps the output
        // the same from run to run.
        std::vector<std::string_view> names;
        names.reserve(vm.globals.size());
        for (const Vm* m = &vm; m; m = m->template_parent)
            for (const auto& entry : m->globals) names.push_back(entry.first);
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        ObjectMap map;
        map.reserve(names.size());
        for (std::string_view name : names) {
            if (auto value = vm.lookup_global(name)) map.set(StringObject::make(name), std::move(*value));
        }
        return Value::object(make_ref<MapObject>(std::move(map)));
    }
    std::string name = value_to_string(args[0]);
    if (name.empty()) return Value::empty();
    return vm.lookup_global(name).value_or(Value::empty());
}

CallResult builtin_has_envs(Vm&, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    auto name = name_argument(args);
    return Value::boolean(name && builtin_value(*name).has_value());
}

CallResult builtin_has_env(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    auto name = name_argument(args);
    return Value::boolean(name && vm.has_global(*name));
}

}  // namespace qv
