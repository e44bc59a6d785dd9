/*
 * Carries a call into a WASM extension and its result back. Arguments are encoded to bytes, placed
 * in guest memory, passed to the guest's call entry with the call id, and the returned buffer is
 * decoded and checked against the declared return type. wasm_runner_call does this on the calling
 * thread with instances from a per-thread cache; the encode, invoke and decode steps can also be
 * used separately. Object handles are tied to the instance that made them through its generation
 * number, so results are stamped before they reach the caller.
 */
#include "extensions/wasm/wasm_call.h"

#include <utility>

#include "extensions/descriptors/bindings.h"
#include "extensions/runtime_cache/runtime_cache.h"

namespace qv {
namespace {

std::string lead(const WasmRunner& runner) { return "Extension `" + runner.extension_name + "` "; }

std::string check_lead(const WasmRunner& runner, std::string_view call) {
    return "WASM extension `" + runner.extension_name + "` call `" + std::string(call) + "` ";
}

using InstanceCache = RuntimeCache<WasmInstanceKey, WasmInstance, WasmInstanceKeyHash, kMaxWasmInstances>;

// Each thread has its own cache, so an instance held here is not shared between threads and needs
// no lock, and an object handle is only usable on the thread that holds its instance.
InstanceCache& thread_cache() {
    thread_local InstanceCache cache;
    return cache;
}

// The handles of this module in a fresh result name objects of the instance
// that made them.
void stamp_handles(Value& value, std::uint64_t module_index, std::uint64_t generation) {
    // Descends into arrays and object values, so handles inside containers are stamped too.
    // Handles of another module keep their generation; wasm_decode_call_result has already refused
    // results that hold one.
    switch (value.kind()) {
        case ValueKind::ExtensionObject: {
            ExtensionObjectHandle& h = value.as_extension_object();
            if (h.module_id == module_index) h.generation = generation;
            return;
        }
        case ValueKind::Array:
            for (Value& item : value.as_array().items) stamp_handles(item, module_index, generation);
            return;
        case ValueKind::Object: {
            ObjectMap& map = value.as_object().map;
            for (std::size_t i = 0; i < map.size(); ++i) stamp_handles(map.value_at(i), module_index, generation);
            return;
        }
        default: return;
    }
}

// Whether a handle anywhere in `value` names another module: a module hands
// out only its own objects.
bool holds_foreign_handle(const Value& value, std::uint64_t module_index) {
    // Stops at the first foreign handle found; kinds that cannot hold a handle count as clear.
    switch (value.kind()) {
        case ValueKind::ExtensionObject: return value.as_extension_object().module_id != module_index;
        case ValueKind::Array:
            for (const Value& item : value.as_array().items)
                if (holds_foreign_handle(item, module_index)) return true;
            return false;
        case ValueKind::Object: {
            const ObjectMap& map = value.as_object().map;
            for (std::size_t i = 0; i < map.size(); ++i)
                if (holds_foreign_handle(map.value_at(i), module_index)) return true;
            return false;
        }
        default: return false;
    }
}

std::string no_longer_valid(const ExtensionObjectHandle& h) {
    return "extension object `" + std::string(h.type_name->view()) + "` handle " + std::to_string(h.object_id) +
           " is no longer valid";
}

}  // namespace

Result<ValueBinary> wasm_encode_call_args(const WasmRunner& runner, std::string_view call, std::span<const Value> args) {
    // The runner's outgoing limits apply while encoding, before guest memory is touched.
    auto bytes = encode_call_args(args, runner.outgoing);
    if (!bytes)
        return fail(lead(runner) + "failed to encode arguments for call `" + std::string(call) + "`: " + bytes.error());
    return bytes;
}

Result<ValueBinary, WasmCallFailure> wasm_invoke_call(WasmInstance& w, const WasmRunner& runner,
                                                      std::uint32_t call_id, std::string_view call,
                                                      std::span<const std::uint8_t> args) {
    WasmTimeoutFlag* flag = w.timeout_flag.get();
    // The flag names the call it interrupts, so it needs no clearing here.
    // A submitter that gave this call up before its deadline was set has
    // advanced the epoch already: the guest then stops at its first check.
    if (flag) {
        // The deadline is set before the flag is read. A timeout raised before the read is seen by
        // it, and one raised later advances the epoch past the new deadline. Reading the flag
        // first would leave a gap in which the advance is already counted and the guest runs on.
        w.instance->set_epoch_deadline(1);
        if (flag->is_set()) w.instance->set_epoch_deadline(0);
    }
    const std::string_view argument = "argument ";
    // The buffer is placed after the deadline is set, so guest code run to allocate it falls under
    // the time limit as well.
    auto ptr = place_guest_buffer(w, runner, argument, args, runner.outgoing.max_total_bytes);
    if (!ptr) return fail(WasmCallFailure{std::move(ptr).error()});
    const auto len = static_cast<std::uint32_t>(args.size());
    auto returned =
        w.instance->call(w.call, {wasm::Value::i32(call_id), wasm::Value::i32(ptr.value()), wasm::Value::i32(len)});
    // The argument buffer is given back even when the call trapped. The outcome is kept aside so
    // that the call's own failure comes first in the message and a failed release is joined to it.
    const Result<void> freed = free_guest_buffer(w, runner, argument, ptr.value(), len);
    if (!returned) {
        // The flag is taken only when the call has failed, so a call that finished in spite of a
        // late timeout still delivers its result.
        const bool timed_out = flag && flag->take();
        std::string text = lead(runner) + "call `" + std::string(call) + "` " +
                           (timed_out ? "was interrupted by a shared-worker timeout"
                                      : "encountered a WASM trap: " + describe_stop(returned.error()));
        return fail(WasmCallFailure{join_failures(std::move(text), freed), timed_out});
    }
    // The result is taken even when releasing the arguments failed, so a failure to take it can be
    // reported together with that one.
    auto result = take_guest_buffer(w, runner, "result ", (*returned)[0].as_u64(), runner.incoming.max_total_bytes);
    if (!result) return fail(WasmCallFailure{join_failures(std::move(result).error(), freed)});
    // A good result is still discarded when the argument buffer could not be released.
    if (!freed) return fail(WasmCallFailure{freed.error()});
    return std::move(result.value());
}

// Checks go from the outside in: the bytes must decode, the guest must not report an error,
// handles must belong to this module, and only then is the value compared with the declared type.
// A returned handle still lacks the generation of its instance, which wasm_runner_call adds.
Result<Value> wasm_decode_call_result(const WasmRunner& runner, std::string_view call, std::string_view returns,
                                      std::span<const std::uint8_t> bytes) {
    auto outcome = decode_call_result(bytes, runner.incoming);
    if (!outcome)
        return fail(lead(runner) + "failed to decode the result of call `" + std::string(call) + "`: " +
                    outcome.error());
    if (outcome->is_error)
        return fail(lead(runner) + "call `" + std::string(call) + "` returned an error: " + outcome->error);
    Value& value = outcome->value;
    // Done before the type check because a handle can sit deep in an array or object whose outer
    // type matches.
    if (holds_foreign_handle(value, runner.module_index))
        return fail(check_lead(runner, call) + "returned an object handle from another module");
    if (is_concrete_binding_type(returns)) {
        if (!value_matches_binding_type(returns, value))
            return fail(check_lead(runner, call) + "returned the wrong value type: bindings require `" +
                        std::string(returns) + "`, but got " + std::string(value_type_name(value)));
        return std::move(value);
    }
    // A return type that is not concrete is taken as the name of an object type declared by this
    // extension.
    auto type = runner.object_types_by_name.find(std::string(returns));
    if (type == runner.object_types_by_name.end())
        return fail(lead(runner) + "return type `" + std::string(returns) + "` has no corresponding object declaration");
    if (!value.is(ValueKind::ExtensionObject))
        return fail(check_lead(runner, call) + "must return an extension object handle for `" + std::string(returns) +
                    "`, but got " + std::string(value_type_name(value)));
    const ExtensionObjectHandle& h = value.as_extension_object();
    // Both the id and the name must agree, so a handle with a known id but another type's name is
    // refused.
    if (h.type_id != type->second.type_id || h.type_name->view() != type->second.name)
        return fail(check_lead(runner, call) + "returned the wrong object type: bindings require `" +
                    std::string(returns) + "`, but got `" + std::string(h.type_name->view()) + "`");
    return std::move(value);
}

Result<Value> wasm_runner_call(const WasmRunner& runner, std::uint32_t call_id, std::string_view call,
                               std::string_view returns, std::span<const Value> args,
                               const ExtensionObjectHandle* receiver) {
    // Encoding comes before the cache lookup, so arguments that cannot be encoded do not cause an
    // instance to be made.
    auto bytes = wasm_encode_call_args(runner, call, args);
    if (!bytes) return fail(std::move(bytes).error());
    InstanceCache& cache = thread_cache();
    WasmInstance* instance;
    if (receiver) {
        // The object lives in the instance that gave out the handle: one of
        // another thread, or one this thread has dropped, is out of reach.
        instance = cache.find(runner.serial, [&]() -> const WasmInstanceKey& { return runner.instance_key; });
        // Finding an instance under the key is not enough, since it may have been made anew. A
        // handle stamped with generation 4 is refused when the cache now holds generation 5, where
        // the same object id could mean something else.
        if (!instance || instance->generation != receiver->generation) return fail(no_longer_valid(*receiver));
    } else {
        // A call without a receiver depends on no earlier object, so a new instance will do when
        // the thread has none.
        auto found = cache.find_or_make(
            runner.serial, [&]() -> const WasmInstanceKey& { return runner.instance_key; },
            [&] { return wasm_runner_instantiate(runner); });
        if (!found) return fail(std::move(found).error());
        instance = found.value();
    }
    auto result = wasm_invoke_call(*instance, runner, call_id, call, bytes.value());
    // Only the text is passed on; the timed_out mark serves those who call wasm_invoke_call
    // directly.
    if (!result) return fail(std::move(result.error().text));
    auto value = wasm_decode_call_result(runner, call, returns, result.value());
    // The generation written here is the one compared with the receiver's when the object is used
    // in a later call.
    if (value) stamp_handles(value.value(), runner.module_index, instance->generation);
    return value;
}

// Counts the calling thread's instances only.
std::size_t wasm_instance_count() { return thread_cache().size(); }

}  // namespace qv
