/*
 * Carries out calls whose entry and arity are already settled, by one of three routes: a script
 * library, a WebAssembly runner called directly, or a shared service. Each runner adapts the
 * arguments to what its route expects, adds checks against that route's own tables, and returns a
 * value or an error text. The two WebAssembly routes also update the calling machine's disposed
 * handles after a call, while the script route does not touch them. Runners are used as const and
 * keep no state from one call to the next in their own members.
 */
#include "extensions/manager/module_runners.h"

#include <boost/container/small_vector.hpp>

#include "extensions/manager/extension_tables.h"
#include "extensions/script_runner/pure_runtime.h"
#include "extensions/shared_service/shared_calls.h"
#include "extensions/wasm/path_roles.h"
#include "extensions/wasm/wasm_call.h"

namespace qv {
namespace {

// A call's arguments as a list; a few without touching the heap.
using ArgumentList = boost::container::small_vector<Value, 8>;

// Up to 8 values fit in the inline storage; a ninth makes reserve allocate once, before any value
// is copied in.
ArgumentList listed(ExtensionArgs args) {
    ArgumentList list;
    list.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) list.push_back(args[i]);
    return list;
}

std::string type_of(const Value& receiver) { return std::string(receiver.as_extension_object().type_name->view()); }

// After a WebAssembly call: the handles it returned name live objects, and
// a disposing method's receiver has expired.
void note_disposal(Vm& vm, const Result<Value>& result, const ExtensionObjectHandle* disposed) {
    // A failed call changes nothing, so the receiver of a disposing method that failed is not
    // marked as expired.
    if (!result) return;
    vm.disposed_handles->forget_returned(result.value());
    // The receiver goes in after the returned handles are forgotten. In the other order, a
    // disposing method that returned its own receiver would leave it counted as live.
    if (disposed) vm.disposed_handles->insert(*disposed);
}

// Keeps a reference to the library and pointers to names inside its function map, so the library
// must outlive the runner and that map must not change after construction.
class ScriptRunner final : public ExtensionRunner {
public:
    ScriptRunner(const PureModule& module, const std::vector<BindingFunction>& functions) : module_(module) {
        for (const BindingFunction& f : functions) {
            auto name = module.functions.find(f.id);
            // A function without an export still takes a place, as null, to keep positions equal
            // to slots. If the ids are 4, 9 and 6 and the library lacks 9, the list is name, null,
            // name, and slot 2 still reaches id 6.
            exports_.push_back(name == module.functions.end() ? nullptr : &name->second);
        }
    }

    Result<Value> call_function(Vm&, const ExtensionFunctionEntry& entry, ExtensionArgs args) const override {
        // A slot past the end and a slot holding null give the same error. Indexing by slot spares
        // each call a search by id.
        const std::string* name = entry.slot < exports_.size() ? exports_[entry.slot] : nullptr;
        if (!name) return fail("extension entry `" + entry.name + "` has no pure QV export mapping");
        return pure_call_function(module_, PureCallSite{*name, entry.slot, entry.returns, entry.return_kinds}, args);
    }

    Result<Value> call_method(Vm&, const Value& receiver, const ExtensionMethod& method,
                              ExtensionArgs args) const override {
        // Methods are passed on by name, not by id. Disposal is signalled through the last
        // argument, so note_disposal is not called on this route.
        return pure_call_method(module_, receiver.as_extension_object(), method.name, args, method.returns,
                                method.lifecycle == BindingLifecycle::Dispose);
    }

private:
    const PureModule& module_;
    std::vector<const std::string*> exports_;  // the library function of each slot
};

class WasmThreadLocalRunner final : public ExtensionRunner {
public:
    explicit WasmThreadLocalRunner(std::shared_ptr<const WasmRunner> runner) : runner_(std::move(runner)) {}

    Result<Value> call_function(Vm& vm, const ExtensionFunctionEntry& entry, ExtensionArgs args) const override {
        const WasmRunner& runner = *runner_;
        if (!runner.functions.contains(entry.call_id))
            return fail("Extension `" + runner.extension_name + "` has no WASM entry-point function with ID `" +
                        std::to_string(entry.call_id) + "`");
        // The lambda brings both ways of calling, and their early failures, to a single result, so
        // the disposal note below is written in one place.
        Result<Value> result = [&]() -> Result<Value> {
            // Without path roles the arguments go straight into the small list. Otherwise they are
            // checked against the current script's folder, and the list that the check returns is
            // what the module receives.
            if (!entry.path_roles)
                return wasm_runner_call(runner, entry.call_id, entry.name, entry.returns, listed(args));
            auto checked =
                check_path_role_args(runner, entry.name, entry.params, args.to_vector(), vm.current_script_dir());
            if (!checked) return fail(std::move(checked).error());
            return wasm_runner_call(runner, entry.call_id, entry.name, entry.returns, checked.value());
        }();
        note_disposal(vm, result, nullptr);
        return result;
    }

    Result<Value> call_method(Vm& vm, const Value& receiver, const ExtensionMethod& method,
                              ExtensionArgs args) const override {
        const WasmRunner& runner = *runner_;
        const ExtensionObjectHandle& handle = receiver.as_extension_object();
        const std::string type = type_of(receiver);
        const std::string lead = "Extension `" + runner.extension_name + "` method `" + method.name + "` received ";
        // The handle carries both a type id and a type name, and both must agree with the module's
        // declarations. If id 3 is declared as `Image`, a handle with id 3 and the name `Sound` is
        // refused before the module is called.
        auto declared = runner.object_types_by_id.find(handle.type_id);
        if (declared == runner.object_types_by_id.end())
            return fail(lead + "undeclared object type ID `" + std::to_string(handle.type_id) + "`");
        if (declared->second.name != type)
            return fail(lead + "object type name `" + type + "`, but type ID `" + std::to_string(handle.type_id) +
                        "` should be `" + declared->second.name + "`");
        const std::string call = type + "." + method.name;
        auto checked = check_path_role_args(runner, call, method.params, args.to_vector(), vm.current_script_dir());
        if (!checked) return fail(std::move(checked).error());
        // The module takes the receiver as its first argument, so a method declared with two
        // parameters is called with three values. The arity check counted only the declared ones.
        // The checked values are moved out and must not be read afterwards.
        ArgumentList with_receiver;
        with_receiver.reserve(checked->size() + 1);
        with_receiver.push_back(receiver);
        for (Value& v : checked.value()) with_receiver.push_back(std::move(v));
        auto result = wasm_runner_call(runner, method.method_id, call, method.returns, with_receiver, &handle);
        note_disposal(vm, result, method.lifecycle == BindingLifecycle::Dispose ? &handle : nullptr);
        return result;
    }

private:
    std::shared_ptr<const WasmRunner> runner_;
};

class WasmSharedRunner final : public ExtensionRunner {
public:
    explicit WasmSharedRunner(std::shared_ptr<SharedExtensionService> service) : service_(std::move(service)) {}

    Result<Value> call_function(Vm& vm, const ExtensionFunctionEntry& entry, ExtensionArgs args) const override {
        SharedExtensionService& service = *service_;
        if (!service.runner().functions.contains(entry.call_id))
            return fail("extension `" + service.name() + "` has no WASM entry function ID `" +
                        std::to_string(entry.call_id) + "`");
        // The folder is looked up only when a parameter has a path role; otherwise an empty string
        // goes along unused by this runner. No path is checked here: the parameters and the folder
        // travel to the service in the call site.
        const std::string script_dir = entry.path_roles ? vm.current_script_dir() : std::string();
        const SharedCallSite site{entry.call_id, entry.name, &entry.params, entry.returns, script_dir};
        auto result = shared_call_function(service, site, args.to_vector());
        note_disposal(vm, result, nullptr);
        return result;
    }

    Result<Value> call_method(Vm& vm, const Value& receiver, const ExtensionMethod& method,
                              ExtensionArgs args) const override {
        const ExtensionObjectHandle& handle = receiver.as_extension_object();
        const std::string call = type_of(receiver) + "." + method.name;
        const std::string script_dir = method.path_roles ? vm.current_script_dir() : std::string();
        const SharedCallSite site{method.method_id, call, &method.params, method.returns, script_dir};
        const bool disposes = method.lifecycle == BindingLifecycle::Dispose;
        // The receiver travels as a separate handle, not as the first argument as on the
        // thread-local route. The disposing flag is needed twice: by the service for the call
        // itself and by note_disposal for this machine's own record.
        auto result = shared_call_method(*service_, site, handle, disposes, args.to_vector());
        note_disposal(vm, result, disposes ? &handle : nullptr);
        return result;
    }

private:
    std::shared_ptr<SharedExtensionService> service_;
};

}  // namespace

// The caller must keep `module` alive as long as the runner, which stores a reference to it.
// `functions` is read only during construction and may go away afterwards.
std::unique_ptr<const ExtensionRunner> make_script_runner(const PureModule& module,
                                                          const std::vector<BindingFunction>& functions) {
    return std::make_unique<ScriptRunner>(module, functions);
}

// The returned runner holds a share in the WebAssembly runner, so it stays usable even if the
// caller gives up its own pointer.
std::unique_ptr<const ExtensionRunner> make_wasm_thread_local_runner(std::shared_ptr<const WasmRunner> runner) {
    return std::make_unique<WasmThreadLocalRunner>(std::move(runner));
}

std::unique_ptr<const ExtensionRunner> make_wasm_shared_runner(std::shared_ptr<SharedExtensionService> service) {
    return std::make_unique<WasmSharedRunner>(std::move(service));
}

}  // namespace qv
