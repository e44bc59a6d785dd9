// Method dispatch by the receiver's kind: the families whose methods are
// script functions (object fields, instances, classes), the module function
// values, and the built-in families of methods.h.
#include "vm/calls_methods.h"

#include "vm/builtins.h"
#include "vm/calls.h"
#include "vm/methods.h"
#include "vm/registry.h"

namespace qv {
namespace {

// Lists a value among Vm::held_across_calls for the length of a call.
class HeldAcrossCall {
public:
    HeldAcrossCall(Vm& vm, const Value& v) : vm_(vm) { vm_.held_across_calls.push_back(&v); }
    ~HeldAcrossCall() { vm_.held_across_calls.pop_back(); }
    HeldAcrossCall(const HeldAcrossCall&) = delete;
    HeldAcrossCall& operator=(const HeldAcrossCall&) = delete;

private:
    Vm& vm_;
};

// An object's field holding a script function runs with the object as `this`.
CallResult call_object_field(Vm& vm, const Chunk& calling_chunk, const Value& receiver, Value fn,
                             std::vector<Value> args, std::uint64_t pc) {
    switch (fn.kind()) {
        case ValueKind::LocalFunction:
            return vm.call_function_with_receiver(calling_chunk, fn.function_index(), std::move(args), receiver, pc);
        case ValueKind::Function:
            return vm.call_function_with_receiver(fn.chunk(), fn.function_index(), std::move(args), receiver, pc);
        default: {
            const ClosureObject& closure = fn.as_closure();
            return vm.call_function_with_this(closure.chunk_as(), closure.function_index, std::move(args), receiver,
                                              &closure.cells, pc);
        }
    }
}

// A method of the class runs as the function of the chunk that made the
// class, by the field's function index; a function of another body stored
// into the field runs as itself (runs_as_class_method).
CallResult call_instance_method(Vm& vm, const Chunk& calling_chunk, const Value& receiver, std::string_view name,
                                bool through_this, std::vector<Value> args, std::uint64_t pc) {
    const InstanceObject& instance = receiver.as_instance();
    const FoundMember field = instance.find_member(name);
    if (!field) return Value::null();
    if (!field.value->is_script_function()) return Value::null();
    if (!field.is_public && !through_this) {
        std::string n(name);
        return fail(vm.runtime_error("method `" + n + "` is a private method of class `" +
                                         std::string(instance.class_name->view()) +
                                         "` and can only be called through `this." + n + "` within the class",
                                     pc));
    }
    const Chunk& methods = instance.methods_chunk ? as_chunk(*instance.methods_chunk) : calling_chunk;
    if (!runs_as_class_method(methods, *field.value))
        return call_object_field(vm, calling_chunk, receiver, *field.value, std::move(args), pc);
    const std::uint32_t index = field.value->function_index();
    if (!instance.methods_chunk)
        return vm.call_function_with_receiver(calling_chunk, index, std::move(args), receiver, pc);
    Ref<HeapObject> chunk = instance.methods_chunk;  // held: the call may replace the receiver
    return vm.call_function_with_receiver(as_chunk(*chunk), index, std::move(args), receiver, pc);
}

}  // namespace

CallResult Vm::call_registered_method(const Chunk& calling_chunk, const Value& receiver, std::string_view name,
                                      std::vector<Value>& args, std::uint64_t pc) {
    // Kinds no module claims have no methods.
    const KindEntry* entry = registry().kind(receiver.kind());
    if (!entry) return Value::empty();
    if (entry->capability) {
        if (auto allowed = require_capability(*entry->capability, pc); !allowed) return fail(std::move(allowed).error());
    }
    if (const MethodEntry* method = entry->find(name)) return method->fn(*this, calling_chunk, receiver, name, args, pc);
    if (entry->fallback) return entry->fallback(*this, calling_chunk, receiver, name, args, pc);
    return Value::empty();
}

bool runs_as_function_of(const Chunk& methods, const Value& fn) {
    const Chunk* own = nullptr;
    std::uint32_t index = 0;
    if (fn.is(ValueKind::Function)) {
        own = &fn.chunk();
        index = fn.function_index();
    } else {
        const ClosureObject& closure = fn.as_closure();
        own = &closure.chunk_as();
        index = closure.function_index;
    }
    if (own == &methods || index >= own->functions.size()) return true;
    if (index >= methods.functions.size()) return false;
    return own->functions[index].chunk.get() == methods.functions[index].chunk.get();
}

// A new instance of a class: the class's field layout (each member that is
// not a method, in order, with its public flag) and a slot for each, a copy
// of the member's value; the methods stay with the class.
Value make_class_instance(const Text& class_name, const ClassObject& klass, const Chunk& methods_chunk) {
    const Ref<ClassMethods>& shared = klass.instance_methods();
    auto instance = make_ref<InstanceObject>(class_name, shared->field_layout, shared);
    instance->slots.reserve(shared->field_layout->fields.size());
    for (const auto& entry : klass.members)
        if (!entry.value.value.is_script_function()) instance->slots.push_back(entry.value.value);
    instance->methods_chunk = Ref<HeapObject>(const_cast<Chunk*>(&methods_chunk));
    return Value::instance(std::move(instance));
}

CallResult class_member_call(Vm& vm, const Chunk& methods_chunk, Value instance, const Member* member,
                             std::vector<Value> args, std::uint64_t pc) {
    if (!member || !member->value.is_script_function()) return instance;
    const std::uint32_t index = member->value.function_index();
    CallResult result = [&] {
        // The constructor's stores into `this` then see this reference as
        // no container's: a new instance costs them no walk.
        HeldAcrossCall held(vm, instance);
        return vm.call_function_with_receiver(methods_chunk, index, std::move(args), instance, pc);
    }();
    if (!result) return result;
    if (result->is_null_or_empty()) return instance;
    return result;
}

CallResult class_static_call(Vm& vm, const Chunk& calling_chunk, const Ref<Chunk>* shared_chunk,
                             const Text& class_name, const ClassObject& klass, std::string_view name,
                             std::vector<Value> args, std::uint64_t pc) {
    Ref<Chunk> chunk;
    if (klass.defining_chunk) chunk = Ref<Chunk>(&as_chunk(*klass.defining_chunk));
    else if (shared_chunk && *shared_chunk) chunk = *shared_chunk;
    else if (calling_chunk.ref_count() > 0) chunk = Ref<Chunk>(const_cast<Chunk*>(&calling_chunk));
    else chunk = chunk_shallow_copy(calling_chunk);

    return class_member_call(vm, *chunk, make_class_instance(class_name, klass, *chunk), klass.members.find(name),
                             std::move(args), pc);
}

CallResult Vm::call_method(const Chunk& calling_chunk, const Value& receiver, std::string_view name,
                           bool through_this, std::vector<Value> args, std::uint64_t pc) {
    // The methods that only read the arguments leave the buffer to reuse.
    auto recycled = [&](CallResult r) {
        recycle_arg_vector(std::move(args));
        return r;
    };
    switch (receiver.kind()) {
        case ValueKind::Int:
        case ValueKind::Float: return recycled(number_method(*this, receiver, name, args, pc));
        case ValueKind::String: return recycled(string_method(*this, calling_chunk, receiver, name, args, pc));
        case ValueKind::Array: return recycled(array_method(*this, calling_chunk, receiver, name, args, pc));
        case ValueKind::Regex: return recycled(regex_method(*this, calling_chunk, receiver, name, args, pc));
        case ValueKind::Object: {
            const Value* field = receiver.as_object().map.find(name);
            if (field && field->is_script_function())
                return call_object_field(*this, calling_chunk, receiver, *field, std::move(args), pc);
            return object_method(*this, calling_chunk, receiver, name, args, pc);
        }
        case ValueKind::Instance:
            return call_instance_method(*this, calling_chunk, receiver, name, through_this, std::move(args), pc);
        case ValueKind::Class: {
            const ClassObject& klass = receiver.as_class();
            return class_static_call(*this, calling_chunk, nullptr, klass.name, klass, name, std::move(args), pc);
        }
        case ValueKind::NativeFunction: {
            // `fs.read(...)` on the module function: make the module value, then dispatch on it.
            std::string_view module = receiver.text();
            if (!is_standard_module_name(module)) return Value::empty();
            auto value = call_builtin(calling_chunk, module, {}, pc);
            if (!value) return value;
            return call_method(calling_chunk, *value, name, through_this, std::move(args), pc);
        }
        default: return recycled(call_registered_method(calling_chunk, receiver, name, args, pc));
    }
}

}  // namespace qv
