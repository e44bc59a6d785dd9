/*
 * Builds and searches the tables that lead a call to its runner. Registration walks the packages
 * in index order, checks names and type ids for clashes, and appends one module per package, so a
 * module's position equals its index. Later look-ups start from the numbers and names carried by a
 * function value or an object handle. Modules hold plain pointers to runners and function entries
 * owned by the manager, so those must stay in place while the modules are in use. Runners must be
 * attached first, since registration is when a module picks up its own.
 */
#include "extensions/manager/extension_tables.h"

#include "extensions/manager/extension_runner.h"
#include "extensions/shared_service/shared_service.h"
#include "extensions/wasm/path_roles.h"
#include "extensions/wasm/wasm_runner.h"
#include "vm/builtins.h"

namespace qv {
namespace {

std::vector<ExtensionMethod> methods_of(const BindingObject& object, std::uint64_t module_index) {
    std::vector<ExtensionMethod> methods;
    methods.reserve(object.methods.size());
    for (const BindingMethod& m : object.methods) {
        // The list stops at the lifecycle. return_kinds then comes from its default initializer,
        // which reads the returns member set just before it, and path_roles is filled in on the
        // next line.
        methods.push_back({m.name, m.params, m.returns, module_index, object.type_id, m.id, m.lifecycle});
        methods.back().path_roles = has_path_roles(m.params);
    }
    return methods;
}

// The answer of a module whose kind's runner is not attached.
class MissingRunner final : public ExtensionRunner {
public:
    // Only a view is kept, so the text must outlive the runner; runner_of passes string literals.
    explicit MissingRunner(std::string_view what) : what_(what) {}
    Result<Value> call_function(Vm&, const ExtensionFunctionEntry& entry, ExtensionArgs) const override {
        return fail("extension entry `" + entry.name + "` has no " + std::string(what_) + " runner");
    }
    Result<Value> call_method(Vm&, const Value& receiver, const ExtensionMethod&, ExtensionArgs) const override {
        return fail("extension object `" + std::string(receiver.as_extension_object().type_name->view()) +
                    "` has no " + std::string(what_) + " runner");
    }

private:
    std::string_view what_;
};

}  // namespace

LoadedExtensionManager::LoadedExtensionManager() = default;

LoadedExtensionManager::~LoadedExtensionManager() = default;

bool is_reserved_extension_name(std::string_view name) noexcept {
    // The global name table: the built-in functions, modules and constants.
    for (std::string_view reserved : global_name_table())
        if (reserved == name) return true;
    return false;
}

// The manager must come in with no modules, or positions and indexes would part. A failure leaves
// the entries added so far in the tables, so the caller has to discard the manager, as
// load_extension_manager does.
Result<void> register_extension_entries(LoadedExtensionManager& manager, std::span<const ExtensionPackage> packages) {
    for (std::uint64_t index = 0; index < packages.size(); ++index) {
        const ExtensionPackage& package = packages[index];
        const ExtensionManifest& manifest = package.manifest;
        for (const BindingFunction& f : package.bindings.functions) {
            if (is_reserved_extension_name(f.name))
                return fail("Extension `" + manifest.name + "` entry `" + f.name + "` conflicts with a reserved name");
            // The function table spans the whole load, so names must be unique across packages.
            // The check comes before emplace, which would keep the first entry and leave the
            // second out without an error.
            if (manager.functions.contains(f.name))
                return fail("Extension entry `" + f.name + "` has already been registered by another extension");
            // The slot is the distance from the start of the vector, so the third function gets 2.
            // This works only because f is a reference into that vector; a copy would give a
            // meaningless distance.
            const auto slot = static_cast<std::uint32_t>(&f - package.bindings.functions.data());
            auto [entry, added] =
                manager.functions.emplace(f.name, ExtensionFunctionEntry{f.name, f.params, f.returns, index, f.id, slot});
            entry->second.path_roles = has_path_roles(f.params);
            manager.function_order.push_back(f.name);
        }
        for (const BindingObject& o : package.bindings.objects) {
            // Type ids need to be unique only within their package: {0, 7} and {1, 7} are
            // different keys and can both be registered.
            const ObjectTypeKey key{index, o.type_id};
            if (manager.object_types.contains(key))
                return fail("Extension `" + manifest.name + "` has a duplicate object type_id `" +
                            std::to_string(o.type_id) + "`");
            manager.object_types.emplace(key, ExtensionObjectType{index, o.type_id, o.name, methods_of(o, index)});
        }
        manager.modules.push_back({manifest.name, manifest.version, package.path, index, manifest.kind, nullptr, {}});
        ExtensionModule& module = manager.modules.back();
        // A module without an attached runner keeps its null pointer, for which runner_of later
        // substitutes one that answers with an error.
        if (auto runner = manager.runners.find(index); runner != manager.runners.end()) module.runner = runner->second.get();
        // The names were all added above, so at() finds each one. Walking the bindings in the same
        // order puts the entry of slot n at position n.
        for (const BindingFunction& f : package.bindings.functions) module.functions.push_back(&manager.functions.at(f.name));
    }
    return {};
}

Result<void> check_call_arity(std::string_view call, std::size_t declared, std::size_t received) {
    if (declared == received) return {};
    return fail("extension call `" + std::string(call) + "` requires " + std::to_string(declared) +
                " arguments, received " + std::to_string(received));
}

const ExtensionFunctionEntry* LoadedExtensionManager::find_entry(std::string_view name) const {
    auto it = functions.find(name);
    return it == functions.end() ? nullptr : &it->second;
}

const ExtensionFunctionEntry* LoadedExtensionManager::entry_of(const ExtensionFunctionObject& f) const noexcept {
    // Names are unique in one load: the entry of the value's module and
    // call id with the value's name is the one its name finds.
    if (f.module_id >= modules.size()) return nullptr;
    // The first entry with the call id decides. If its name differs from the value's, the result
    // is null and the search stops, and call_function falls back to find_entry to work out the
    // error text.
    for (const ExtensionFunctionEntry* entry : modules[f.module_id].functions)
        if (entry->call_id == f.call_id) return entry->name == f.name->view() ? entry : nullptr;
    return nullptr;
}

const ExtensionRunner& LoadedExtensionManager::runner_of(const ExtensionModule& module) const noexcept {
    // Static objects, because the function returns a reference that must stay valid after it
    // returns. They hold no state of a particular module, so every manager can share them.
    static const MissingRunner kNoScriptRunner("pure QV");
    static const MissingRunner kNoWasmRunner("WASM");
    if (module.runner) return *module.runner;
    return module.kind == ExtensionKind::Qv ? static_cast<const ExtensionRunner&>(kNoScriptRunner) : kNoWasmRunner;
}

const ExtensionObjectType* LoadedExtensionManager::find_object_type(std::uint64_t module_index,
                                                                    std::uint32_t type_id) const {
    auto it = object_types.find(ObjectTypeKey{module_index, type_id});
    return it == object_types.end() ? nullptr : &it->second;
}

// Null stands for an unknown type as well as an unknown method. If two methods of a type share a
// name, the first one is found.
const ExtensionMethod* LoadedExtensionManager::find_binding_method(std::uint64_t module_index, std::uint32_t type_id,
                                                                   std::string_view name) const {
    const ExtensionObjectType* type = find_object_type(module_index, type_id);
    if (!type) return nullptr;
    for (const ExtensionMethod& m : type->methods)
        if (m.name == name) return &m;
    return nullptr;
}

// With two modules, indexes 0 and 1 give their kind and 2 fails. The call routes use it for that
// failure text once their own bounds check has refused an index.
Result<ExtensionKind> LoadedExtensionManager::extension_module_at(std::uint64_t module_index) const {
    if (module_index >= modules.size())
        return fail("extension module " + std::to_string(module_index) + " is not registered");
    return modules[module_index].kind;
}

const PureModule* LoadedExtensionManager::script_module(std::uint64_t module_index) const {
    auto it = script_modules.find(module_index);
    return it == script_modules.end() ? nullptr : it->second.get();
}

const WasmRunner* LoadedExtensionManager::wasm_runner(std::uint64_t module_index) const {
    auto it = wasm_runners.find(module_index);
    return it == wasm_runners.end() ? nullptr : it->second.get();
}

std::vector<ExtensionEntry> LoadedExtensionManager::entries() const {
    std::vector<ExtensionEntry> list;
    list.reserve(function_order.size());
    // Goes through function_order so that the list follows registration order. at() relies on
    // registration adding each name to both the table and this list.
    for (const std::string& name : function_order) {
        const ExtensionFunctionEntry& e = functions.at(name);
        list.push_back({e.name, e.module_index, e.call_id});
    }
    return list;
}

bool LoadedExtensionManager::has_method(const ExtensionObjectHandle& object, std::string_view name) const {
    return find_binding_method(object.module_id, object.type_id, name) != nullptr;
}

}  // namespace qv
