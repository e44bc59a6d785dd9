// The extension manager of one load: every package of a project's
// `extensions` folder, in the order of their paths (a package's position is
// its module index, the module id its functions and handles carry), with
// the functions and object types registered by name and the runner each
// package's kind and mode call for. Immutable once built; shared between
// machines (and threads) through an atomically counted handle.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "extensions/descriptors/bindings.h"
#include "extensions/package/package_reader.h"
#include "extensions/script_runner/pure_module.h"
#include "vm/extension_manager.h"
#include "vm/vm.h"

namespace qv {

// The runners of the WebAssembly kinds (their own subsystems).
class WasmRunner;
class SharedExtensionService;
class ExtensionRunner;

struct ExtensionFunctionEntry {
    std::string name;
    std::vector<BindingParam> params;
    std::string returns;
    std::uint64_t module_index = 0;
    std::uint32_t call_id = 0;
    // Its place among its module's functions, in bindings order.
    std::uint32_t slot = 0;
    // What a call needs of the above, worked out once.
    std::uint64_t return_kinds = binding_type_kinds(returns);
    bool path_roles = false;
};

struct ExtensionModule {
    std::string name;
    std::string version;
    std::string package_path;
    std::uint64_t module_index = 0;
    ExtensionKind kind = ExtensionKind::Qv;
    // The runner its kind and mode chose, null when none is attached.
    const ExtensionRunner* runner = nullptr;
    std::vector<const ExtensionFunctionEntry*> functions;  // by slot
};

struct ExtensionMethod {
    std::string name;
    std::vector<BindingParam> params;
    std::string returns;
    std::uint64_t module_index = 0;
    std::uint32_t type_id = 0;
    std::uint32_t method_id = 0;
    BindingLifecycle lifecycle = BindingLifecycle::Call;
    std::uint64_t return_kinds = binding_type_kinds(returns);
    bool path_roles = false;
};

struct ExtensionObjectType {
    std::uint64_t module_index = 0;
    std::uint32_t type_id = 0;
    std::string type_name;
    std::vector<ExtensionMethod> methods;  // in bindings order
};

// An object type's place: (module index, type id).
struct ObjectTypeKey {
    std::uint64_t module_index = 0;
    std::uint32_t type_id = 0;
    bool operator==(const ObjectTypeKey&) const = default;
};
struct ObjectTypeKeyHash {
    std::size_t operator()(const ObjectTypeKey& k) const noexcept {
        return std::hash<std::uint64_t>()(k.module_index * 0x9E3779B97F4A7C15ull ^ k.type_id);
    }
};

class LoadedExtensionManager final : public ExtensionManager {
public:
    LoadedExtensionManager();
    ~LoadedExtensionManager() override;
    // Its modules point into its own tables.
    LoadedExtensionManager(const LoadedExtensionManager&) = delete;
    LoadedExtensionManager& operator=(const LoadedExtensionManager&) = delete;

    // ---- tables ----
    std::vector<ExtensionModule> modules;  // by module index
    NameMap<ExtensionFunctionEntry> functions;
    std::vector<std::string> function_order;  // registration order
    std::unordered_map<ObjectTypeKey, ExtensionObjectType, ObjectTypeKeyHash> object_types;
    std::unordered_map<std::uint64_t, std::unique_ptr<PureModule>> script_modules;
    std::unordered_map<std::uint64_t, std::shared_ptr<const WasmRunner>> wasm_runners;
    std::unordered_map<std::uint64_t, std::shared_ptr<SharedExtensionService>> shared_services;
    // Attached by module index before the modules are registered.
    std::unordered_map<std::uint64_t, std::unique_ptr<const ExtensionRunner>> runners;

    // ---- look-ups ----
    const ExtensionFunctionEntry* find_entry(std::string_view name) const;
    // The entry a function value names, when it is registered as the value
    // says (null otherwise: find_entry and the checks then tell why).
    const ExtensionFunctionEntry* entry_of(const ExtensionFunctionObject& f) const noexcept;
    // The module's runner, or one that answers that none is attached.
    const ExtensionRunner& runner_of(const ExtensionModule& module) const noexcept;
    const ExtensionObjectType* find_object_type(std::uint64_t module_index, std::uint32_t type_id) const;
    // By exact name, in bindings order.
    const ExtensionMethod* find_binding_method(std::uint64_t module_index, std::uint32_t type_id,
                                               std::string_view name) const;
    Result<ExtensionKind> extension_module_at(std::uint64_t module_index) const;
    const PureModule* script_module(std::uint64_t module_index) const;
    const WasmRunner* wasm_runner(std::uint64_t module_index) const;

    // ---- ExtensionManager ----
    std::vector<ExtensionEntry> entries() const override;
    CallResult call_function(Vm& vm, const Value& entry, ExtensionArgs args, std::uint64_t pc) override;
    bool has_method(const ExtensionObjectHandle& object, std::string_view name) const override;
    CallResult call_method(Vm& vm, const Value& receiver, std::string_view name, ExtensionArgs args,
                           std::uint64_t pc) override;
};

// The 53 built-in global names no extension function may take.
bool is_reserved_extension_name(std::string_view name) noexcept;

// Registers the packages' functions, object types and modules, in module
// index order, as a load does (the tools check packages with it too).
Result<void> register_extension_entries(LoadedExtensionManager& manager, std::span<const ExtensionPackage> packages);

// "extension call `{}` requires {} arguments, received {}" unless equal.
Result<void> check_call_arity(std::string_view call, std::size_t declared, std::size_t received);

}  // namespace qv
