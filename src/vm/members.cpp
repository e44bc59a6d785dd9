// Member lookup: for each receiver kind its own fixed list of names, matched
// as text in list order. A hit is a property value or a method reference
// (a BoundMethod called later); a miss is Empty, except the few errors below.
#include <array>
#include <limits>

#include "vm/calls.h"
#include "vm/members.h"
#include "vm/registry.h"

namespace qv {
namespace {

constexpr std::array<std::string_view, 10> kNumberMethods = {
    "len", "to_number", "to_string", "to_fixed", "to_radix", "to_exponential", "to_char", "is_int", "is_float",
    "is_finite",
};

constexpr std::array<std::string_view, 29> kStringMethods = {
    "len",          "trim",          "trim_start", "trim_end",  "char_at",     "char_code_at", "parse_json",
    "parse_radix_int", "parse_radix_str", "concat", "ends_with", "contains",    "index_of",     "last_index_of",
    "repeat",       "replace",       "replace_all", "search",   "match",       "slice",        "split",
    "starts_with",  "substr",        "to_lowercase", "to_uppercase", "to_number", "to_string", "pad_start",
    "pad_end",
};

constexpr std::array<std::string_view, 11> kBytesMethods = {
    "len", "is_empty", "get", "slice", "to_array", "to_hex", "to_base64", "to_text", "append", "clone", "to_string",
};

constexpr std::array<std::string_view, 43> kArrayMethods = {
    "len",      "to_string", "join",          "push",     "pop",         "first",      "last",   "at",
    "shift",    "unshift",   "reverse",       "slice",    "concat",      "contains",   "index_of",
    "last_index_of", "keys", "values",        "clone",    "entries",     "delete",     "clear",  "is_empty",
    "insert",   "remove_at", "unique",        "chunk",    "each",        "sort",       "splice", "find",
    "find_index", "find_last", "find_last_index", "every", "some",       "map",        "filter", "reduce",
    "reduce_right", "fill",  "flat",          "flat_map",
};

constexpr std::array<std::string_view, 24> kObjectMethods = {
    "len",    "to_string", "keys",  "values", "entries", "reverse", "clone",    "concat",
    "delete", "has_key",   "get",   "is_empty", "from_entries", "filter", "every", "some",
    "find",   "find_key",  "update", "pick",  "omit",    "clear",   "each",     "map",
};


template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
    for (std::string_view n : list)
        if (n == name) return true;
    return false;
}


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
    return !member_index(name) && listed(kArrayMethods, name);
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

    switch (receiver.kind()) {
        case ValueKind::Int:
        case ValueKind::Float:
            return listed(kNumberMethods, view) ? method(receiver, name, through_this) : Value::empty();

        case ValueKind::String:
            return listed(kStringMethods, view) ? method(receiver, name, through_this) : Value::empty();

        case ValueKind::Bytes:
            if (auto i = index_key(key, view)) {
                const auto& data = receiver.as_bytes().data;
                return *i < data.size() ? Value::integer(data[*i]) : Value::empty();
            }
            return listed(kBytesMethods, view) ? method(receiver, name, through_this) : Value::empty();

        case ValueKind::Array:
            if (auto i = index_key(key, view)) {
                const auto& items = receiver.as_array().items;
                return *i < items.size() ? items[*i] : Value::empty();
            }
            return listed(kArrayMethods, view) ? method(receiver, name, through_this) : Value::empty();

        case ValueKind::Object:
            if (const Value* field = receiver.as_object().map.find(view)) {
                if (field->is_script_function()) return method(receiver, name, through_this);
                return *field;
            }
            return listed(kObjectMethods, view) ? method(receiver, name, through_this) : Value::empty();

        case ValueKind::Instance: {
            const InstanceObject& instance = receiver.as_instance();
            const Member* field = instance.fields.find(view);
            if (!field) return Value::empty();
            if (!field->is_public && !through_this)
                return fail(private_member_message(view, field->value, instance.class_name->view(), true));
            if (field->value.is_script_function()) return method(receiver, name, through_this);
            return field->value;
        }

        case ValueKind::Class: {
            const ClassObject& klass = receiver.as_class();
            if (const Member* member = klass.members.find(view)) {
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
