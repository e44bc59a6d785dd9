// The extension routes of calls and member lookup: through the Vm's
// extension manager, or the errors of a Vm that has none.
#include "vm/calls.h"
#include "vm/extension_manager.h"

namespace qv {
namespace {

// Shared end of both function routes: the vector form and the register form each wrap their
// arguments as ExtensionArgs first, so the check for a manager is made once, here, before the
// pointer is used.
CallResult function_call(Vm& vm, const Value& entry, ExtensionArgs args, std::uint64_t pc) {
    if (!vm.extension_manager) return fail(vm.runtime_error("extension manager not initialized", pc));
    return vm.extension_manager->call_function(vm, entry, args, pc);
}

CallResult method_call(Vm& vm, const Value& receiver, std::string_view name, ExtensionArgs args, std::uint64_t pc) {
    const ExtensionObjectHandle& object = receiver.as_extension_object();
    // Tested before the manager, so a disposed handle is reported as expired even in a Vm that has
    // no manager. The set is dereferenced unconditionally, so it must exist in such a Vm too.
    if (vm.disposed_handles->contains(object))
        return fail(vm.runtime_error("extension object `" + std::string(object.type_name->view()) + "` handle " +
                                         std::to_string(object.object_id) + " has expired",
                                     pc));
    if (!vm.extension_manager) return fail(vm.runtime_error("extension manager not initialized", pc));
    return vm.extension_manager->call_method(vm, receiver, name, args, pc);
}

}  // namespace

CallResult call_extension_function(Vm& vm, const Value& entry, std::vector<Value> args, std::uint64_t pc) {
    // The result is held in a local because `args` must stay intact until the call ends; only then
    // may its buffer go to the pool. A failure is an ordinary result, so that path recycles too.
    CallResult result = function_call(vm, entry, ExtensionArgs::of(args), pc);
    vm.recycle_arg_vector(std::move(args));
    return result;
}

CallResult call_extension_function_at(Vm& vm, const Value& entry, const Value* values,
                                      std::span<const std::uint32_t> positions, std::uint64_t pc) {
    // The argument count is that of `positions`: {7, 2} passes two arguments however many
    // registers `values` spans. Nothing is recycled, as the caller keeps the storage.
    return function_call(vm, entry, ExtensionArgs{values, positions.data(), positions.size()}, pc);
}

CallResult call_extension_method(Vm& vm, const Value& receiver, std::string_view name, std::vector<Value> args,
                                 std::uint64_t pc) {
    CallResult result = method_call(vm, receiver, name, ExtensionArgs::of(args), pc);
    vm.recycle_arg_vector(std::move(args));
    return result;
}

CallResult call_extension_method_at(Vm& vm, const Value& receiver, std::string_view name, const Value* values,
                                    std::span<const std::uint32_t> positions, std::uint64_t pc) {
    return method_call(vm, receiver, name, ExtensionArgs{values, positions.data(), positions.size()}, pc);
}

bool extension_object_has_method(const Vm& vm, const ExtensionObjectHandle& object, std::string_view name) {
    // No manager means false, not an error. Disposed handles are not looked up here, unlike in
    // method_call.
    return vm.extension_manager && vm.extension_manager->has_method(object, name);
}

}  // namespace qv
