// The routes of extension calls: an ExtensionFunction value called, or a
// method of an ExtensionObject, checked against the calling machine's
// manager and the bindings, then run by the runner of the module's kind.
// Every failure is a runtime error of the calling machine, without a thrown
// value, at the calling instruction.
#include "extensions/manager/extension_tables.h"
#include "extensions/script_runner/pure_runtime.h"
#include "extensions/shared_service/shared_calls.h"
#include "extensions/wasm/path_roles.h"
#include "extensions/wasm/wasm_call.h"

namespace qv {
namespace {

CallResult raised(Vm& vm, std::string text, std::uint64_t pc) { return fail(vm.runtime_error(std::move(text), pc)); }

CallResult raised(Vm& vm, Result<Value> result, std::uint64_t pc) {
    if (!result) return raised(vm, std::move(result).error(), pc);
    return std::move(result.value());
}

// After a WebAssembly call: the handles it returned name live objects, and
// a disposing method's receiver has expired.
void note_disposal(Vm& vm, const Result<Value>& result, const ExtensionObjectHandle* disposed) {
    if (!result) return;
    vm.disposed_handles->forget_returned(result.value());
    if (disposed) vm.disposed_handles->insert(*disposed);
}

}  // namespace

CallResult LoadedExtensionManager::call_function(Vm& vm, const Value& value, std::vector<Value> args,
                                                 std::uint64_t pc) {
    const ExtensionFunctionObject& f = value.as_extension_function();
    const std::string_view name = f.name->view();
    const ExtensionFunctionEntry* entry = find_entry(name);
    if (!entry) return raised(vm, "extension entry `" + std::string(name) + "` is not registered", pc);
    if (entry->module_index != f.module_id || entry->call_id != f.call_id)
        return raised(vm, "extension entry `" + entry->name + "` registration does not match", pc);
    if (auto ok = check_call_arity(entry->name, entry->params.size(), args.size()); !ok)
        return raised(vm, std::move(ok).error(), pc);
    auto kind = extension_module_at(entry->module_index);
    if (!kind) return raised(vm, std::move(kind).error(), pc);
    if (kind.value() == ExtensionKind::Qv) {
        const PureModule* module = script_module(entry->module_index);
        if (!module) return raised(vm, "extension entry `" + entry->name + "` has no pure QV runner", pc);
        auto export_name = module->functions.find(entry->call_id);
        if (export_name == module->functions.end())
            return raised(vm, "extension entry `" + entry->name + "` has no pure QV export mapping", pc);
        return raised(vm, pure_call_function(*module, export_name->second, std::move(args), entry->returns), pc);
    }
    if (auto shared = shared_services.find(entry->module_index); shared != shared_services.end()) {
        SharedExtensionService& service = *shared->second;
        if (!service.runner().functions.contains(entry->call_id))
            return raised(vm,
                          "extension `" + service.name() + "` has no WASM entry function ID `" +
                              std::to_string(entry->call_id) + "`",
                          pc);
        const std::string script_dir = vm.current_script_dir();
        const SharedCallSite site{entry->call_id, entry->name, &entry->params, entry->returns, script_dir};
        auto result = shared_call_function(service, site, std::move(args));
        note_disposal(vm, result, nullptr);
        return raised(vm, std::move(result), pc);
    }
    const WasmRunner* runner = wasm_runner(entry->module_index);
    if (!runner) return raised(vm, "extension entry `" + entry->name + "` has no WASM runner", pc);
    if (!runner->functions.contains(entry->call_id))
        return raised(vm,
                      "Extension `" + runner->extension_name + "` has no WASM entry-point function with ID `" +
                          std::to_string(entry->call_id) + "`",
                      pc);
    auto checked = check_path_role_args(*runner, entry->name, entry->params, std::move(args), vm.current_script_dir());
    if (!checked) return raised(vm, std::move(checked).error(), pc);
    auto result = wasm_runner_call(*runner, entry->call_id, entry->name, entry->returns, checked.value());
    note_disposal(vm, result, nullptr);
    return raised(vm, std::move(result), pc);
}

CallResult LoadedExtensionManager::call_method(Vm& vm, const Value& receiver, std::string_view name,
                                               std::vector<Value> args, std::uint64_t pc) {
    const ExtensionObjectHandle& handle = receiver.as_extension_object();
    const std::string_view type = handle.type_name->view();
    const ExtensionMethod* method = find_binding_method(handle.module_id, handle.type_id, name);
    auto kind = extension_module_at(handle.module_id);
    const bool wasm = kind && kind.value() == ExtensionKind::Wasm;
    if (!method) return raised(vm, "extension object `" + std::string(type) + "` has no method `" + std::string(name) + "`", pc);
    if (auto ok = check_call_arity(method->name, method->params.size(), args.size()); !ok)
        return raised(vm, std::move(ok).error(), pc);
    if (!kind) return raised(vm, std::move(kind).error(), pc);
    if (!wasm) {
        const PureModule* module = script_module(handle.module_id);
        if (!module) return raised(vm, "extension object `" + std::string(type) + "` has no pure QV runner", pc);
        return raised(vm,
                      pure_call_method(*module, handle, method->name, std::move(args), method->returns,
                                       method->lifecycle == BindingLifecycle::Dispose),
                      pc);
    }
    const std::string call = std::string(type) + "." + method->name;
    if (auto shared = shared_services.find(handle.module_id); shared != shared_services.end()) {
        const std::string script_dir = vm.current_script_dir();
        const SharedCallSite site{method->method_id, call, &method->params, method->returns, script_dir};
        const bool disposes = method->lifecycle == BindingLifecycle::Dispose;
        auto result = shared_call_method(*shared->second, site, handle, disposes, std::move(args));
        note_disposal(vm, result, disposes ? &handle : nullptr);
        return raised(vm, std::move(result), pc);
    }
    const WasmRunner* runner = wasm_runner(handle.module_id);
    if (!runner) return raised(vm, "extension object `" + std::string(type) + "` has no WASM runner", pc);
    const std::string lead = "Extension `" + runner->extension_name + "` method `" + method->name + "` received ";
    auto declared = runner->object_types_by_id.find(handle.type_id);
    if (declared == runner->object_types_by_id.end())
        return raised(vm, lead + "undeclared object type ID `" + std::to_string(handle.type_id) + "`", pc);
    if (declared->second.name != type)
        return raised(vm,
                      lead + "object type name `" + std::string(type) + "`, but type ID `" +
                          std::to_string(handle.type_id) + "` should be `" + declared->second.name + "`",
                      pc);
    auto checked = check_path_role_args(*runner, call, method->params, std::move(args), vm.current_script_dir());
    if (!checked) return raised(vm, std::move(checked).error(), pc);
    std::vector<Value> with_receiver;
    with_receiver.reserve(checked->size() + 1);
    with_receiver.push_back(receiver);
    for (Value& v : checked.value()) with_receiver.push_back(std::move(v));
    auto result = wasm_runner_call(*runner, method->method_id, call, method->returns, with_receiver, &handle);
    note_disposal(vm, result, method->lifecycle == BindingLifecycle::Dispose ? &handle : nullptr);
    return raised(vm, std::move(result), pc);
}

}  // namespace qv
