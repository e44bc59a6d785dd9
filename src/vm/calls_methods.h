// Method dispatch: the class row, and how families report message texts.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vm/vm.h"

namespace qv {

// A method called on a Class value: a new instance of the class is made,
// and the member named `name`, when it holds a script function, runs on it
// as `this` (so `new` is the initialiser); its result, or the instance when
// it gives Null or Empty or nothing runs. The functions are those of the
// class's defining chunk, else of `shared_chunk`, else of a shared copy of
// `calling_chunk`.
CallResult class_static_call(Vm& vm, const Chunk& calling_chunk, const Ref<Chunk>* shared_chunk,
                             const Text& class_name, const ClassObject& klass, std::string_view name,
                             std::vector<Value> args, std::uint64_t pc);

// The chunk class_static_call runs a class's methods from when it has no
// shared chunk, unless that is a copy of `calling_chunk`: null then.
inline const Chunk* class_methods_chunk(const ClassObject& klass, const Chunk& calling_chunk) noexcept {
    if (klass.defining_chunk) return &as_chunk(*klass.defining_chunk);
    return calling_chunk.ref_count() > 0 ? &calling_chunk : nullptr;
}

// A new instance of the class, its methods those of `methods_chunk`.
Value make_class_instance(const Text& class_name, const ClassObject& klass, const Chunk& methods_chunk);

// The rest of class_static_call once the instance is made: the class's
// `member` (null for none) run on it, from `methods_chunk`.
CallResult class_member_call(Vm& vm, const Chunk& methods_chunk, Value instance, const Member* member,
                             std::vector<Value> args, std::uint64_t pc);

// What a call that runs a class's member in place with the new instance as
// `this` gives at its return (class_member_call): its result, or the
// instance when that is Null or Empty.
inline void constructor_result(const Value& instance, Value& result) {
    if (result.is_null_or_empty()) result = instance;
}
// The same for how such a call's run ended, before settle_call reads its
// outcome: a return's or exit's value, or the instance for a run that ended
// without one. A failure or a throw stays as it is.
inline void constructor_outcome(const Value& instance, RunEnd& end, RunOutcome& out) {
    switch (end) {
        case RunEnd::Returned:
        case RunEnd::Exited: constructor_result(instance, out.value); return;
        case RunEnd::Ended:
            out.value = instance;
            end = RunEnd::Returned;
            return;
        default: return;
    }
}

// Whether the script function `fn`, held by a field of an instance whose
// class was made in `methods`, runs as the function at its index in
// `methods` (the class's own methods, whose cells are not used) rather than
// as itself: a function or closure of another body, stored into the field,
// runs on its own chunk and cells.
bool runs_as_function_of(const Chunk& methods, const Value& fn);
inline bool runs_as_class_method(const Chunk& methods, const Value& fn) {
    // The class's own methods name the class's chunk (or no chunk).
    if (fn.is(ValueKind::LocalFunction) || (fn.is(ValueKind::Function) && &fn.chunk() == &methods)) return true;
    return runs_as_function_of(methods, fn);
}

// The script method `name` of an instance `receiver` (its class's, or a
// field's that hides it), when a call through this access, from `calling`,
// may reach it and runs it as a method of the instance's class; null
// otherwise.
template <class Key>
const Value* instance_method_field(const Value& receiver, const Key& name, bool through_this, const Chunk& calling) {
    if (!receiver.is(ValueKind::Instance)) return nullptr;
    const InstanceObject& instance = receiver.as_instance();
    const FoundMember field = instance.find_member(name);
    if (!field || !field.value->is_script_function() || !(field.is_public || through_this)) return nullptr;
    if (!runs_as_class_method(instance.methods_chunk ? as_chunk(*instance.methods_chunk) : calling, *field.value))
        return nullptr;
    return field.value;
}

// A family's result whose failure is a message text: the text becomes a
// runtime error at the current position, with no thrown value.
inline CallResult method_text_result(Vm& vm, Result<Value> result, std::uint64_t pc) {
    if (!result) return fail(vm.runtime_error(std::move(result).error(), pc));
    return std::move(result).value();
}

}  // namespace qv
