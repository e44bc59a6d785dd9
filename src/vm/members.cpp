// Member lookup: the core kinds answer from their method families' own name
// lookups (methods.h), the module kinds from the registry. A hit is a property
// value or a method reference (a BoundMethod called later); a miss is Empty,
// except the few errors below.
#include <array>
#include <limits>

#include "vm/calls.h"
#include "vm/members.h"
#include "vm/methods.h"
#include "vm/registry.h"

namespace qv {
namespace {

std::string private_member_message(std::string_view name, const Value& value, std::string_view class_name,
                                   bool via_this_hint) {
    const std::string word = value.is_script_function() ? "method" : "member";
    std::string n(name);
    std::string out = word + " `" + n + "` is a private " + word + " of class `" + std::string(class_name) +
                      "` and can only be accessed ";
    out += via_this_hint ? "via `this." + n + "` within the class" : "within the class";
    return out;
}

// What a lookup on one receiver needs: the name as text, and the text to
// put into a method reference (the key's own text when it is a String).
struct MemberName {
    std::string_view view;
    const Value& key;
    Text text() const { return key.is_string() ? key.text_ref() : StringObject::make(view); }
};

Value method(const Value& receiver, const MemberName& name, bool through_this) {
    return Value::bound_method(make_ref<BoundMethodObject>(name.text(), receiver, through_this));
}

// An index key: a non-negative Int, or a name that reads as an index.
std::optional<std::size_t> index_key(const Value& key, std::string_view name) {
    if (key.is_int()) {
        if (key.as_int() < 0) return std::nullopt;
        return static_cast<std::size_t>(key.as_int());
    }
    return member_index(name);
}


}  // namespace

std::optional<std::size_t> member_index(std::string_view name) {
    if (name.starts_with('+')) name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    std::size_t value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::size_t digit = static_cast<std::size_t>(c - '0');
        if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10)
            value = std::numeric_limits<std::size_t>::max();
        else
            value = value * 10 + digit;
    }
    return value;
}

bool array_member_is_method(std::string_view name) {
    return !member_index(name) && array_has_method(name);
}

Result<Value> Vm::get_member(const Value& receiver, const Value& key, bool through_this) {
    std::string key_text;
    std::string_view view;
    if (key.is_string()) {
        view = key.text();
    } else {
        key_text = value_to_string(key);
        view = key_text;
    }
    const MemberName name{view, key};
    // A text key (a name in the code) is looked up by its cached hash.
    auto find_in = [&](auto& table) { return key.is_string() ? table.find(key.text_object()) : table.find(view); };

    switch (receiver.kind()) {
        case ValueKind::Int:
        case ValueKind::Float:
            return number_has_method(view) ? method(receiver, name, through_this) : Value::empty();

        case ValueKind::String:
            return string_has_method(view) ? method(receiver, name, through_this) : Value::empty();

        case ValueKind::Array:
            if (auto i = index_key(key, view)) {
                const auto& items = receiver.as_array().items;
                return *i < items.size() ? items[*i] : Value::empty();
            }
            return array_has_method(view) ? method(receiver, name, through_this) : Value::empty();

        case ValueKind::Object:
            if (const Value* field = find_in(receiver.as_object().map)) {
                if (field->is_script_function()) return method(receiver, name, through_this);
                return *field;
            }
            return object_has_method(view) ? method(receiver, name, through_this) : Value::empty();

        case ValueKind::Instance: {
            const InstanceObject& instance = receiver.as_instance();
            const FoundMember field =
                key.is_string() ? instance.find_member(key.text_object()) : instance.find_member(view);
            if (!field) return Value::empty();
            if (!field.is_public && !through_this)
                return fail(private_member_message(view, *field.value, instance.class_name->view(), true));
            if (field.value->is_script_function()) return method(receiver, name, through_this);
            return *field.value;
        }

        case ValueKind::Class: {
            const ClassObject& klass = receiver.as_class();
            if (const Member* member = find_in(klass.members)) {
                if (!member->is_public && view != "new")
                    return fail(private_member_message(view, member->value, klass.name->view(), false));
                if (member->value.is_script_function()) return method(receiver, name, through_this);
                return member->value;
            }
            return view == "new" ? method(receiver, name, through_this) : Value::empty();
        }

        case ValueKind::ExtensionObject:
            if (extension_manager && extension_object_has_method(*this, receiver.as_extension_object(), view))
                return method(receiver, name, through_this);
            return Value::empty();

        case ValueKind::NativeFunction:
        case ValueKind::Regex:
            // Every name is a method; an unknown one answers when called.
            return method(receiver, name, through_this);

        default:
            if (const KindEntry* entry = registry().kind(receiver.kind())) {
                if (entry->read_member) {
                    if (auto read = entry->read_member(*this, receiver, view, through_this)) return std::move(*read);
                }
                if (entry->every_name_is_method || entry->find(view)) return method(receiver, name, through_this);
                return Value::empty();
            }
            // Null, Empty, Bool, the function kinds, Iterator, BoundMethod.
            return Value::empty();
    }
}

}  // namespace qv
