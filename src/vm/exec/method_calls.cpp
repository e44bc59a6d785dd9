// The out-of-line halves of method_calls.h: filling a site's cache.
#include "vm/exec/method_calls.h"

#include "vm/calls.h"

#include "vm/members.h"
#include "vm/methods.h"
#include "vm/registry.h"

namespace qv {

bool builtin_kind_has_method(ValueKind kind, std::string_view name) noexcept {
    switch (kind) {
        case ValueKind::Int:
        case ValueKind::Float: return number_has_method(name);
        case ValueKind::String: return string_has_method(name);
        case ValueKind::Array: return array_member_is_method(name);
        case ValueKind::Object: return object_has_method(name);
        default: return false;
    }
}

CallResult call_builtin_method(Vm& vm, const Chunk& calling_chunk, const Value& receiver, std::string_view name,
                               std::vector<Value>& args, std::uint64_t pc) {
    switch (receiver.kind()) {
        case ValueKind::Int:
        case ValueKind::Float: return number_method(vm, receiver, name, args, pc);
        case ValueKind::String: return string_method(vm, calling_chunk, receiver, name, args, pc);
        case ValueKind::Array: return array_method(vm, calling_chunk, receiver, name, args, pc);
        default: return object_method(vm, calling_chunk, receiver, name, args, pc);
    }
}

void method_site_meet_class(const MethodSite& site, const ClassMethods& methods, const StringObject& name) {
    // A class's shared methods never change once gathered.
    const auto position = methods.methods.index_of(name.view());
    site.class_stamp = methods.stamp;
    site.method_position = position ? static_cast<std::uint32_t>(*position) : MethodSite::kNoMethod;
}

bool method_site_class_calls(const MethodSite& site, const ClassObject& klass, const StringObject& name) {
    const ClassMethods& methods = *klass.instance_methods();
    if (methods.stamp != site.class_stamp) method_site_meet_class(site, methods, name);
    if (site.method_position == MethodSite::kNoMethod) return name.view() == "new" && !klass.members.find(name);
    return methods.methods.value_at(site.method_position).is_public || name.view() == "new";
}

bool method_site_registered_calls(const MethodSite& site, const Vm& vm, const Value& object, const StringObject& name,
                                  bool through_this) {
    // Math's members are fixed by name: a site that found its method on
    // Math finds it there again.
    if (object.is(ValueKind::Math) && site.builtin_kind == ValueKind::Math && site.builtin_has_method) return true;
    // The kinds whose member read or call has a row of its own.
    switch (object.kind()) {
        case ValueKind::ExtensionObject:
            // Its bound methods are the manager's, which no call changes.
            return extension_object_has_method(vm, object.as_extension_object(), name.view());
        case ValueKind::NativeFunction:
        case ValueKind::Regex: return false;
        default: break;
    }
    const KindEntry* entry = registry().kind(object.kind());
    if (!entry) return false;
    // A value the reader gives (or its error) is the member read's own.
    if (entry->read_member && entry->read_member(vm, object, name.view(), through_this)) return false;
    if (site.builtin_kind != object.kind()) [[unlikely]] {
        site.builtin_kind = object.kind();
        site.builtin_has_method = entry->every_name_is_method || entry->find(name.view());
    }
    return site.builtin_has_method;
}

void method_site_meet_kind(const MethodSite& site, ValueKind kind, const StringObject& name) {
    site.builtin_kind = kind;
    site.builtin_has_method = builtin_kind_has_method(kind, name.view());
}

}  // namespace qv
