/*
 * Takes a shared call from script values through encoded bytes to script values again. Functions
 * and methods share the path through run_on_worker; a method call first looks up the route behind
 * its host handle, rejects stale or mistyped handles, and puts the receiver in front of the
 * arguments. A disposing call also brackets the run with changes to the routing table.
 */
#include "extensions/shared_service/shared_calls.h"

#include "extensions/wasm/path_roles.h"
#include "extensions/wasm/wasm_call.h"

namespace qv {
namespace {

Result<Value> run_on_worker(SharedExtensionService& service, const SharedCallSite& site,
                            const SharedExtensionService::Route& route, std::span<const Value> args) {
    const WasmRunner& runner = service.runner();
    auto bytes = wasm_encode_call_args(runner, site.call, args);
    if (!bytes) return fail(std::move(bytes).error());
    auto submitted = service.submit(route, site.call_id, site.call, site.returns, std::move(bytes.value()));
    if (!submitted) return fail(std::move(submitted).error());
    auto value = wasm_decode_call_result(runner, site.call, site.returns, submitted->answer.bytes);
    if (!value) return value;
    // Worker and generation come from the answer, not from `route`, which is empty for a plain
    // function; new objects are thus tied to the instance that made them.
    return service.register_objects(submitted->worker, submitted->answer.generation, site.call, site.returns,
                                    std::move(value.value()));
}

}  // namespace

Result<Value> shared_call_function(SharedExtensionService& service, const SharedCallSite& site,
                                   std::vector<Value> args) {
    auto checked = check_path_role_args(service.runner(), site.call, *site.params, std::move(args), site.script_dir);
    if (!checked) return fail(std::move(checked).error());
    return run_on_worker(service, site, {}, checked.value());
}

Result<Value> shared_call_method(SharedExtensionService& service, const SharedCallSite& site,
                                 const ExtensionObjectHandle& receiver, bool disposes, std::vector<Value> args) {
    const std::string lead = "extension `" + service.name() + "` shared object ";
    const std::string stale = lead + "`" + std::string(receiver.type_name->view()) + "` handle " +
                              std::to_string(receiver.object_id) + " is no longer valid";
    auto route = service.routes().find(receiver.object_id);
    if (!route) return fail(stale);
    if (route->type_id != receiver.type_id)
        return fail(lead + "handle " + std::to_string(receiver.object_id) + " has type ID mismatch: expected " +
                    std::to_string(route->type_id) + ", got " + std::to_string(receiver.type_id));
    // The worker number is checked before it is used to ask for that worker's generation.
    if (auto worker = shared_object_route_worker(service.name(), service.workers(), route->worker); !worker)
        return fail(std::move(worker).error());
    // An object of an instance the worker has rebuilt since is gone.
    if (service.worker_generation(route->worker) != route->instance_generation) return fail(stale);

    // Done before the receiver is added, so that arguments and `params` still line up by position.
    auto checked = check_path_role_args(service.runner(), site.call, *site.params, std::move(args), site.script_dir);
    if (!checked) return fail(std::move(checked).error());
    std::vector<Value> with_receiver;
    with_receiver.reserve(checked->size() + 1);
    // The handle sent carries the module's own id: if host id 7 routes to object 2, the module
    // gets 2. With two arguments, three values are sent, the receiver first.
    with_receiver.push_back(Value::extension_object(make_ref<ExtensionObjectHandle>(
        receiver.type_name, receiver.module_id, receiver.type_id, route->object_id, receiver.generation)));
    for (Value& v : checked.value()) with_receiver.push_back(std::move(v));

    SharedExtensionService::Route to_home{route->worker, route->instance_generation, stale};
    // Comes after the early returns above, so each detach is followed by either the remove or the
    // reattach below.
    if (disposes) service.routes().detach(receiver.object_id);
    auto result = run_on_worker(service, site, to_home, with_receiver);
    if (disposes) {
        if (result) service.routes().remove(receiver.object_id);
        else service.routes().reattach(receiver.object_id);
    }
    return result;
}

}  // namespace qv
