/*
 * Carries a call into a script library from module and arguments to a checked value or a report
 * text. The call fetches the thread's runtime, enters the library's function or method inside a
 * native scope, drops what was printed, and puts the result through the return type check. Making
 * a runtime parses, compiles and runs the library's top level, so its globals exist before a call
 * looks one up. The object table links calls: one call stores an object under an id, and a later
 * method call finds it by generation and id.
 */
#include "extensions/script_runner/pure_runtime.h"


#include "extensions/descriptors/bindings.h"
#include "extensions/runtime_cache/runtime_cache.h"
#include "lang/errors.h"
#include "vm/capabilities.h"
#include "vm/extension_manager.h"
#include "vm/script_callback.h"

namespace qv {
namespace {

// All four fields must match for a runtime to be reused: the same package and entry with another
// source hash make a different key, so changed source does not land in the old runtime's globals.
struct RuntimeKey {
    std::string package_path;
    std::string entry_path;
    std::uint64_t module_index = 0;
    std::uint64_t source_hash = 0;
    bool operator==(const RuntimeKey&) const = default;
};

struct RuntimeKeyHash {
    // Folds the fields in order, so swapping two of them normally changes the hash: parts 1, 2, 3
    // and 4 give 33, then 1026, then 31810. Unsigned overflow just wraps.
    std::size_t operator()(const RuntimeKey& k) const noexcept {
        std::size_t h = std::hash<std::string>()(k.package_path);
        h = h * 31 + std::hash<std::string>()(k.entry_path);
        h = h * 31 + std::hash<std::uint64_t>()(k.module_index);
        return h * 31 + std::hash<std::uint64_t>()(k.source_hash);
    }
};

// The braces fill the key by position, so the order here must follow the fields; the two strings
// could be swapped without a compile error.
RuntimeKey key_of(const PureModule& m) { return {m.package_path_text, m.entry_path, m.module_index, m.source_hash}; }

using RuntimeCacheOfThread = RuntimeCache<RuntimeKey, PureRuntime, RuntimeKeyHash, kMaxPureRuntimes>;

// Being thread_local, the cache and the runtimes in it need no lock, and a library's globals on
// one thread are not those on another.
RuntimeCacheOfThread& thread_cache() {
    thread_local RuntimeCacheOfThread cache;
    return cache;
}

Result<PureRuntime*> runtime_for(const PureModule& module) {
    // The key and the runtime are passed as callables, so the strings are copied and the library
    // compiled only if the cache asks for them.
    return thread_cache().find_or_make(
        module.serial, [&] { return key_of(module); }, [&] { return pure_runner_create_runtime(module); });
}

// One call of `call` with the arguments where they lie.
bool call_with(ScriptCallback& call, ExtensionArgs args) {
    // Null positions mean the values already lie in call order; otherwise the positions, `count`
    // of them, pick each argument out of `values`.
    return args.positions ? call.call_at(args.values, {args.positions, args.count}) : call.call(args.values, args.count);
}

// Runs `call` inside a native scope of the runtime's machine.
template <class Call>
CallResult in_native_scope(Vm& vm, Call&& call) {
    auto saved = vm.enter_native_scope();
    // A script failure comes back as a value here, so the scope is left on that path as well as on
    // success.
    CallResult result = call();
    vm.leave_native_scope(std::move(saved));
    return result;
}

// The source frame each run of the library's code would push, kept on its
// machine for good before anything runs: a call then finds it in place and
// enters the library's function as the dispatch loop enters its own calls.
// (Were it not the frame a run works out, each run would push its own.)
SourceFrame library_frame(const Chunk& program, std::string_view root) {
    const std::string& file = program.source_file;
    if (!program.source_dir.empty()) return {file, program.source_dir};
    // With no source directory recorded, the frame's directory comes from the file name:
    // "lib/a.qv" gives "lib", "/a.qv" gives "/", and "a.qv" gives the root.
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos) return {file, std::string(root)};
    return {file, slash == 0 ? std::string("/") : file.substr(0, slash)};
}

// For the two function kinds, identity alone does not decide: two functions can share it and
// differ only in their index.
bool same_value(const Value& a, const Value& b) noexcept {
    return a.kind() == b.kind() && a.identity() == b.identity() &&
           (!(a.is(ValueKind::LocalFunction) || a.is(ValueKind::Function)) || a.function_index() == b.function_index());
}

// The script function a call by `name` reaches now, as Vm::lookup_global
// finds it, or null for anything else.
const Value* library_function(PureRuntime& rt, std::uint32_t slot, const std::string& name) {
    Vm& vm = rt.machine;
    // A slot seen for the first time gets an empty entry, whose null `global` forces the lookup
    // below. Slots should stay dense, since the vector grows to the highest one used.
    if (slot >= rt.resolved.size()) rt.resolved.resize(std::size_t{slot} + 1);
    PureRuntime::Resolved& r = rt.resolved[slot];
    // The stamp is compared before `global` is followed, because the pointer is good only while
    // the globals keep their shape. The value is compared too, since the library may have assigned
    // something else to the same name.
    if (r.global && r.stamp == vm.globals_stamp() && same_value(*r.global, r.held)) return &r.callee;
    // Cleared before the lookup, so a name that no longer reaches a script function leaves no old
    // entry, and later calls look it up again.
    r.global = nullptr;
    std::optional<Value> callee = vm.lookup_global(name);
    if (!callee || !(callee->is(ValueKind::Function) || callee->is(ValueKind::Closure))) return nullptr;
    // `held` copies what the global holds now, for the comparison on the next call; `callee` is
    // what the lookup returned, and is what gets called.
    r = {vm.globals_stamp(), vm.peek_global(name), *vm.peek_global(name), std::move(*callee)};
    return &r.callee;
}

// What Vm::call_function_by_name does, with a script function entered as
// the dispatch loop enters its calls, the arguments read where they lie.
CallResult call_by_name(PureRuntime& rt, const PureCallSite& site, ExtensionArgs args) {
    Vm& vm = rt.machine;
    const Value* callee = library_function(rt, site.slot, site.function);
    // Whatever is not a script function, a missing name included, takes the machine's general
    // path, which needs the arguments gathered into a vector.
    if (!callee) return vm.call_function_by_name(site.function, args.to_vector());
    return in_native_scope(vm, [&]() -> CallResult {
        ScriptCallback call(vm, *rt.program, *callee, 0, ScriptCallback::Others::AsValue);
        if (!call_with(call, args)) return call.failure();
        return std::move(call.result());
    });
}

std::string no_longer_valid(const ExtensionObjectHandle& h) {
    return "extension object `" + std::string(h.type_name->view()) + "` handle " + std::to_string(h.object_id) +
           " is no longer valid";
}

}  // namespace

// Taken once per runtime, so if a module's runtime is made again, handles from the earlier one
// fail the generation test in pure_call_method.
PureRuntime::PureRuntime() : generation(extension_generation_open()) {}

PureRuntime::~PureRuntime() = default;

Result<std::unique_ptr<PureRuntime>> pure_runner_create_runtime(const PureModule& module) {
    auto program = parse_extension_source(module.origin, module.source);
    if (!program) return fail(std::move(program).error());
    auto chunk = compile_extension_source(module.origin, module.project_root, std::move(program.value()));
    if (!chunk) return fail(std::move(chunk).error());
    auto runtime = std::make_unique<PureRuntime>();
    runtime->machine = Vm::with_root_str(module.project_root);
    // Kept for the runtime's whole life, as every ScriptCallback made for a later call is given
    // this program.
    runtime->program = chunk.value();
    runtime->machine.source_frames.push_back(library_frame(*runtime->program, runtime->machine.root_path));
    // The library may use only the capabilities its manifest declares.
    runtime->machine.capability_limit =
        std::make_shared<const CapabilityLimit>(CapabilityLimit{module.capabilities, module.extension_name});
    // Runs after the capability limit is set, so top-level code is bound by it just as later calls
    // are.
    auto ran = runtime->machine.call_function_capture(chunk.value());
    runtime->machine.output.clear();
    if (!ran) return fail(format_vm_error(ran.error()));
    return runtime;
}

Result<Value> pure_check_call_result(PureRuntime& runtime, const PureModule& module, const PureReceiver* receiver,
                                     std::string_view returns, Value result) {
    // Concrete types are matched by value and returned as they are; any other name must be an
    // object type the module declares.
    if (is_concrete_binding_type(returns)) {
        if (!value_matches_binding_type(returns, result))
            return fail("pure QV extension return type mismatch: bindings require `" + std::string(returns) +
                        "`, got " + std::string(value_type_name(result)));
        return result;
    }
    auto type = module.object_types.find(std::string(returns));
    if (type == module.object_types.end())
        return fail("extension `" + module.extension_name + "` return type `" + std::string(returns) +
                    "` has no corresponding object declaration");
    if (!result.is_object() && !result.is_instance())
        return fail("pure QV extension returning `" + std::string(returns) +
                    "` must return an object or class instance, got " + std::string(value_type_name(result)));
    // A method that returns its own receiver gets a handle with the same id, so chained calls take
    // no new table entry and work even when the table is full.
    if (receiver && result.identity() == receiver->stored.identity())
        return Value::extension_object(make_ref<ExtensionObjectHandle>(receiver->handle.type_name,
                                                                       receiver->handle.module_id,
                                                                       receiver->handle.type_id,
                                                                       receiver->handle.object_id,
                                                                       receiver->handle.generation));
    // Tested before storing: with 4095 objects one more fits, with 4096 the call fails and the
    // table is unchanged.
    if (runtime.objects.size() >= kMaxPureObjects)
        return fail("extension `" + module.extension_name + "` exceeds the pure QV object handle limit of " +
                    std::to_string(kMaxPureObjects));
    if (runtime.next_object_id >= UINT64_MAX) return fail("pure QV object handle ID overflow");
    // Ids count up from 1 and are not reused after a dispose, so an old handle cannot reach a
    // newer object. A plain function that returns an already stored object still gets a new id for
    // it.
    const std::uint64_t id = runtime.next_object_id++;
    runtime.objects.emplace(id, std::move(result));
    return Value::extension_object(make_ref<ExtensionObjectHandle>(StringObject::make(type->second.name),
                                                                   module.module_index, type->second.type_id, id,
                                                                   runtime.generation));
}

Result<Value> pure_call_function(const PureModule& module, const PureCallSite& site, ExtensionArgs args) {
    auto runtime = runtime_for(module);
    if (!runtime) return fail(std::move(runtime).error());
    PureRuntime& rt = *runtime.value();
    auto result = call_by_name(rt, site, args);
    rt.machine.output.clear();
    if (!result) return fail(format_vm_error(result.error()));
    // Results whose kind the binding accepts skip the type name comparison; the rest go to the
    // full check, which makes the object handle or the mismatch report.
    if (binding_kinds_accept(site.return_kinds, *result)) return std::move(*result);
    return pure_check_call_result(rt, module, nullptr, site.returns, std::move(result.value()));
}

Result<Value> pure_call_method(const PureModule& module, const ExtensionObjectHandle& receiver,
                               std::string_view method, ExtensionArgs args, std::string_view returns,
                               bool disposes) {
    auto runtime = runtime_for(module);
    if (!runtime) return fail(std::move(runtime).error());
    PureRuntime& rt = *runtime.value();
    // Must come before the id lookup: every runtime numbers its objects from 1, so a handle with
    // id 1 from another runtime could otherwise find an unrelated object.
    if (receiver.generation != rt.generation) return fail(no_longer_valid(receiver));
    auto object = rt.objects.find(receiver.object_id);
    if (object == rt.objects.end()) return fail(no_longer_valid(receiver));
    const Value stored = object->second;  // held for the call: a dispose may remove it
    auto result = in_native_scope(rt.machine, [&]() -> CallResult {
        ScriptCallback call(rt.machine, *rt.program, stored, method, 0);
        if (!call_with(call, args)) return call.failure();
        return std::move(call.result());
    });
    rt.machine.output.clear();
    if (!result) return fail(format_vm_error(result.error()));
    const PureReceiver held{receiver, stored};
    auto checked = pure_check_call_result(rt, module, &held, returns, std::move(result.value()));
    // Removed only once the result has passed its check; after a script error or a type mismatch
    // the object stays and its handle still works.
    if (checked && disposes) rt.objects.erase(receiver.object_id);
    return checked;
}

std::size_t pure_runtime_count() { return thread_cache().size(); }

}  // namespace qv
