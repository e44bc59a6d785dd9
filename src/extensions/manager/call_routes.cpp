// The routes of extension calls: an ExtensionFunction value called, or a
// method of an ExtensionObject, checked against the calling machine's
// manager and the bindings, then run by the runner the module's kind and
// mode chose at load time. Every failure is a runtime error of the calling
// machine, without a thrown value, at the calling instruction.
#include "extensions/manager/extension_runner.h"
#include "extensions/manager/extension_tables.h"

namespace qv {
namespace {

CallResult raised(Vm& vm, std::string text, std::uint64_t pc) { return fail(vm.runtime_error(std::move(text), pc)); }

CallResult raised(Vm& vm, Result<Value> result, std::uint64_t pc) {
    if (!result) [[unlikely]]
        return raised(vm, std::move(result).error(), pc);
    return std::move(result.value());
}

}  // namespace

CallResult LoadedExtensionManager::call_function(Vm& vm, const Value& value, ExtensionArgs args, std::uint64_t pc) {
    const ExtensionFunctionObject& f = value.as_extension_function();
    const ExtensionFunctionEntry* entry = entry_of(f);
    if (!entry) [[unlikely]] {
        const std::string_view name = f.name->view();
        entry = find_entry(name);
        if (!entry) return raised(vm, "extension entry `" + std::string(name) + "` is not registered", pc);
        if (entry->module_index != f.module_id || entry->call_id != f.call_id)
            return raised(vm, "extension entry `" + entry->name + "` registration does not match", pc);
    }
    if (entry->params.size() != args.size()) [[unlikely]]
        return raised(vm, check_call_arity(entry->name, entry->params.size(), args.size()).error(), pc);
    if (entry->module_index >= modules.size()) [[unlikely]]
        return raised(vm, extension_module_at(entry->module_index).error(), pc);
    return raised(vm, runner_of(modules[entry->module_index]).call_function(vm, *entry, args), pc);
}

CallResult LoadedExtensionManager::call_method(Vm& vm, const Value& receiver, std::string_view name,
                                               ExtensionArgs args, std::uint64_t pc) {
    const ExtensionObjectHandle& handle = receiver.as_extension_object();
    const ExtensionMethod* method = find_binding_method(handle.module_id, handle.type_id, name);
    if (!method)
        return raised(vm,
                      "extension object `" + std::string(handle.type_name->view()) + "` has no method `" +
                          std::string(name) + "`",
                      pc);
    if (auto ok = check_call_arity(method->name, method->params.size(), args.size()); !ok)
        return raised(vm, std::move(ok).error(), pc);
    if (handle.module_id >= modules.size()) return raised(vm, extension_module_at(handle.module_id).error(), pc);
    return raised(vm, runner_of(modules[handle.module_id]).call_method(vm, receiver, *method, args), pc);
}

}  // namespace qv
