// The extension routes of calls and member lookup, as a Vm without loaded
// extension runners answers them: no manager, no registered entries, no
// bound object methods.
#include "vm/calls.h"

namespace qv {

CallResult call_extension_function(Vm& vm, const Value& entry, std::vector<Value>, std::uint64_t pc) {
    if (!vm.extension_manager) return fail(vm.runtime_error("extension manager not initialized", pc));
    return fail(vm.runtime_error(
        "extension entry `" + std::string(entry.as_extension_function().name->view()) + "` is not registered", pc));
}

CallResult call_extension_method(Vm& vm, const Value& receiver, std::string_view name, std::vector<Value>,
                                 std::uint64_t pc) {
    const ExtensionObjectHandle& object = receiver.as_extension_object();
    const std::string type(object.type_name->view());
    if (vm.disposed_handles && vm.disposed_handles->contains(object.object_id))
        return fail(vm.runtime_error(
            "extension object `" + type + "` handle " + std::to_string(object.object_id) + " has expired", pc));
    if (!vm.extension_manager) return fail(vm.runtime_error("extension manager not initialized", pc));
    return fail(vm.runtime_error("extension object `" + type + "` has no method `" + std::string(name) + "`", pc));
}

bool extension_object_has_method(const Vm&, const ExtensionObjectHandle&, std::string_view) { return false; }

}  // namespace qv
