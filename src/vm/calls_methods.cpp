// Method dispatch by the receiver's kind: the families whose methods are
// script functions (object fields, instances, classes), the module function
// values, and the built-in families of methods.h.
#include "vm/builtins.h"
#include "vm/calls.h"
#include "vm/methods.h"

namespace qv {
namespace {

// A new instance of a class: one field per member, in order, with its
// default value and public flag.
Value instantiate(const ClassObject& klass) {
    MemberTable fields;
    fields.reserve(klass.members.size());
    for (const auto& entry : klass.members) fields.set(entry.key, entry.value);
    return Value::instance(make_ref<InstanceObject>(klass.name, std::move(fields)));
}

}  // namespace

CallResult Vm::call_method(const Chunk& calling_chunk, const Value& receiver, std::string_view name,
                           bool through_this, std::vector<Value> args, std::uint64_t pc) {
    switch (receiver.kind()) {
        case ValueKind::Int:
        case ValueKind::Float: return number_method(*this, receiver, name, args, pc);
        case ValueKind::String: return string_method(*this, calling_chunk, receiver, name, args, pc);
        case ValueKind::Bytes: return bytes_method(*this, receiver, name, args, pc);
        case ValueKind::Base64: return base64_method(*this, receiver, name, args, pc);
        case ValueKind::Array: return array_method(*this, calling_chunk, receiver, name, args, pc);
        case ValueKind::Regex: return regex_method(*this, calling_chunk, receiver, name, args, pc);
        case ValueKind::Object: {
            // A field holding a script function is called with the object as `this`.
            const Value* field = receiver.as_object().map.find(name);
            if (field && field->is_script_function()) {
                Value fn = *field;
                switch (fn.kind()) {
                    case ValueKind::LocalFunction:
                        return call_function_with_receiver(calling_chunk, fn.function_index(), std::move(args),
                                                           receiver, pc);
                    case ValueKind::Function:
                        return call_function_with_receiver(fn.chunk(), fn.function_index(), std::move(args),
                                                           receiver, pc);
                    default: {
                        const ClosureObject& closure = fn.as_closure();
                        return call_function_with_this(closure.chunk_as(), closure.function_index, std::move(args),
                                                       receiver, &closure.cells, pc);
                    }
                }
            }
            return object_method(*this, calling_chunk, receiver, name, args, pc);
        }
        case ValueKind::Instance: {
            const InstanceObject& instance = receiver.as_instance();
            const Member* field = instance.fields.find(name);
            if (!field) return Value::null();
            if (!field->is_public && !through_this) {
                if (!field->value.is_script_function()) return Value::null();
                std::string n(name);
                return fail(runtime_error("method `" + n + "` is a private method of class `" +
                                              std::string(instance.class_name->view()) +
                                              "` and can only be called through `this." + n + "` within the class",
                                          pc));
            }
            if (!field->value.is_script_function()) return Value::null();
            const std::uint32_t index = field->value.function_index();
            // The methods live in the chunk that made the instance's class.
            if (!instance.methods_chunk)
                return call_function_with_receiver(calling_chunk, index, std::move(args), receiver, pc);
            Ref<HeapObject> chunk = instance.methods_chunk;  // held: the call may replace the receiver
            return call_function_with_receiver(as_chunk(*chunk), index, std::move(args), receiver, pc);
        }
        case ValueKind::Class: {
            const ClassObject& klass = receiver.as_class();
            Ref<Chunk> chunk;
            if (klass.defining_chunk) chunk = Ref<Chunk>(&as_chunk(*klass.defining_chunk));
            else chunk = chunk_clone(calling_chunk);

            Value instance = instantiate(klass);
            instance.as_instance().methods_chunk = Ref<HeapObject>(chunk.get());

            const Member* member = klass.members.find(name);
            if (!member || !member->value.is_script_function()) return instance;
            auto result = call_function_with_receiver(*chunk, member->value.function_index(), std::move(args),
                                                      instance, pc);
            if (!result) return result;
            if (result->is_null_or_empty()) return instance;
            return result;
        }
        case ValueKind::NativeFunction: {
            // `fs.read(...)` on the module function: make the module value, then dispatch on it.
            std::string_view module = receiver.text();
            if (!is_standard_module_name(module)) return Value::empty();
            auto value = call_builtin(calling_chunk, module, {}, pc);
            if (!value) return value;
            return call_method(calling_chunk, *value, name, through_this, std::move(args), pc);
        }
        default: return Value::empty();
    }
}

}  // namespace qv
