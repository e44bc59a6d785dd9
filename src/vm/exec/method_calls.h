// What a method call's member read (Op::Method, with its MethodSite) decides
// without making the bound method: whether the read would give one, and for
// an instance, which of its class's methods the call reaches; and the
// commonest built-in methods, done in place by the call.
#pragma once

#include <cmath>
#include <span>
#include <utility>

#include "lang/single_byte_text.h"
#include "lang/value.h"
#include "lang/value_from_f64.h"
#include "vm/fast_binary.h"
#include "vm/calls_methods.h"
#include "vm/exec/code.h"
#include "vm/vm.h"

namespace qv {

using exec::InlineMethod;
using exec::MethodSite;

// Whether the kind has a built-in method of that name, as the member read
// answers it: Int, Float, String, Array and Object (for an object, when no
// field has the name); false for other kinds.
bool builtin_kind_has_method(ValueKind kind, std::string_view name) noexcept;

// A method of the built-in family of the receiver's kind (an Int, Float,
// String, Array or Object receiver; for an object, one whose field of that
// name holds no script function), as call_method runs it.
CallResult call_builtin_method(Vm& vm, const Chunk& calling_chunk, const Value& receiver, std::string_view name,
                               std::vector<Value>& args, std::uint64_t pc);

// The commonest cases of the built-in methods a site names (InlineMethod),
// with the arguments in the registers of `list`: the result in `out`, as the
// kind's method gives it, and true; false for every other case. The caller
// has ruled out an object's field of that name holding a script function.
[[gnu::always_inline]] inline bool builtin_method_inline(InlineMethod method, const Value& receiver,
                                                         const Value* regs, std::span<const std::uint32_t> list,
                                                         Value& out) {
    switch (method) {
        case InlineMethod::Fill: {
            // One value into every element; the result is the array.
            if (!receiver.is_array() || list.size() != 1) return false;
            const Value value = regs[list[0]];
            for (Value& item : receiver.as_array().items) item = value;
            out = receiver;
            return true;
        }
        case InlineMethod::Len:
            if (!list.empty()) return false;
            if (receiver.is_array()) out = Value::integer(static_cast<std::int64_t>(receiver.as_array().items.size()));
            else if (receiver.is_string()) out = Value::integer(static_cast<std::int64_t>(receiver.text_object().char_count()));
            else if (receiver.is_object()) out = Value::integer(static_cast<std::int64_t>(receiver.as_object().map.size()));
            else return false;
            return true;
        case InlineMethod::Get: {
            // A text key, with or without a default.
            if (!receiver.is_object() || list.empty() || list.size() > 2 || !regs[list[0]].is_string()) return false;
            const Value* found =
                std::as_const(receiver.as_object().map).find_by_key_memory(regs[list[0]].text_object());
            // Copied, then moved in: the copying assignment is out of line.
            Value chosen = found ? *found : list.size() == 2 ? regs[list[1]] : Value::empty();
            out = std::move(chosen);
            return true;
        }
        case InlineMethod::CharAt: {
            // An Int position in a text whose characters are its bytes.
            if (!receiver.is_string() || list.size() != 1 || !regs[list[0]].is_int()) return false;
            const StringObject& text = receiver.text_object();
            if (!text.chars_are_bytes()) return false;
            const std::int64_t i = regs[list[0]].as_int();
            const std::size_t at = i < 0 ? 0 : static_cast<std::size_t>(i);
            if (at >= text.size()) {
                out = Value::empty();
                return true;
            }
            const auto byte = static_cast<unsigned char>(text.data()[at]);
            if (byte >= 0x80) return false;  // a byte of no valid character
            out = Value::string(single_byte_text(byte));
            return true;
        }
        case InlineMethod::Sqrt:  // math_method_inline's
        case InlineMethod::Push:  // the method call step's own
        case InlineMethod::None: break;
    }
    return false;
}

// The same for Math's methods among them: the root of an Int or a Float,
// as the module gives it (integral roots as Ints); other arguments take the
// module's own call.
[[gnu::always_inline]] inline bool math_method_inline(InlineMethod method, const Value* regs,
                                                      std::span<const std::uint32_t> list, Value& out) {
    double x;
    if (method != InlineMethod::Sqrt || list.size() != 1 || !number_as_double(regs[list[0]], x)) return false;
    out = value_from_f64(std::sqrt(x));
    return true;
}

// The object's field of the site's name, when it has one: most objects a
// method is called on have no such field, which the name's mark tells at once.
[[gnu::always_inline]] inline const Value* method_site_object_field(const MethodSite& site, const ObjectMap& map,
                                                                     const StringObject& name) {
    if (!map.may_hold(site.name_mark)) [[likely]]
        return nullptr;
    return map.find_hinted(name, site.field_hint);
}

// The site's cache filled for another class or kind (out of line).
void method_site_meet_class(const MethodSite& site, const ClassMethods& methods, const StringObject& name);
void method_site_meet_kind(const MethodSite& site, ValueKind kind, const StringObject& name);

// The method of the instance's class that the name reaches, when no field
// of the instance can hide it; null otherwise (no such method, or a field
// may hold the name: the member read decides).
[[gnu::always_inline]] inline const Member* method_site_instance_method(const MethodSite& site,
                                                                          const InstanceObject& instance,
                                                                          const StringObject& name) {
    const ClassMethods* methods = instance.methods.get();
    if (!methods || instance.fields_hide_methods) return nullptr;
    if (methods->stamp != site.class_stamp) [[unlikely]]
        method_site_meet_class(site, *methods, name);
    if (site.method_position == MethodSite::kNoMethod) return nullptr;
    return &methods->methods.value_at(site.method_position);
}

// Whether the member read of `name` on a class gives a bound method, for a
// static call (class_static_call): a method of its instances (a private
// `new` is callable from anywhere), or `new` when no member has that name
// (out of line).
bool method_site_class_calls(const MethodSite& site, const ClassObject& klass, const StringObject& name);

// Whether the member read of `name` on a value of a kind a module registered
// (Math, fs, ...) gives a bound method, which calling runs as
// Vm::call_registered_method: the kind's member reader gives no value of
// that name, and the kind's table has the method (out of line).
bool method_site_registered_calls(const MethodSite& site, const Vm& vm, const Value& object, const StringObject& name,
                                  bool through_this);

// The mark of a call whose step finds its method by the site.
inline const void* method_site_as_mark(const MethodSite& site) {
    return reinterpret_cast<const char*>(&site) + 1;
}

// The class's member a static call by the site's name runs
// (class_static_call), null for none, as of the class's last lookup at the
// site (method_site_mark), when no other class's came between.
inline const Member* method_site_class_member(const MethodSite& site, const ClassObject& klass,
                                              const StringObject& name) {
    const ClassMethods& methods = *klass.instance_methods();
    if (methods.stamp != site.class_stamp) [[unlikely]]
        return klass.members.find(name);
    return site.method_position == MethodSite::kNoMethod ? nullptr : &methods.methods.value_at(site.method_position);
}

// What the mark of the method call of `name` on `object` holds
// (Value::method_mark) when the member read would give a bound method, for
// the kinds the call step knows; null for every other case, which the
// member read itself then answers (its errors included). `through_this()`
// is asked only for a private method. An instance's class's method is the
// mark's when the call runs it as the class's method, from `calling`; every
// other call's mark holds the site, told by its low bit.
template <class ThroughThis>
[[gnu::always_inline]] inline const void* method_site_mark(const MethodSite& site, const Value& object,
                                                           const StringObject& name, const Chunk& calling,
                                                           ThroughThis&& through_this) {
    const void* as_site = method_site_as_mark(site);
    switch (object.kind()) {
        case ValueKind::Instance: {
            const InstanceObject& instance = object.as_instance();
            const Member* found = method_site_instance_method(site, instance, name);
            if (!found || !(found->is_public || through_this())) return nullptr;
            if (runs_as_class_method(instance.methods_chunk ? as_chunk(*instance.methods_chunk) : calling,
                                     found->value))
                return found;
            return as_site;
        }
        case ValueKind::Object:
            // A field holding a script function is called as a method too.
            if (const Value* field = method_site_object_field(site, object.as_object().map, name))
                return field->is_script_function() ? as_site : nullptr;
            [[fallthrough]];
        case ValueKind::Int:
        case ValueKind::Float:
        case ValueKind::String:
        case ValueKind::Array:
            if (site.builtin_kind != object.kind()) [[unlikely]]
                method_site_meet_kind(site, object.kind(), name);
            return site.builtin_has_method ? as_site : nullptr;
        default:
            return object.is(ValueKind::Class) && method_site_class_calls(site, object.as_class(), name) ? as_site
                                                                                                       : nullptr;
    }
}

}  // namespace qv
