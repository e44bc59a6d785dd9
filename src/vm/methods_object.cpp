// Methods of Object receivers. In-place methods (delete, clear, update)
// change the shared map; all others build a new value.
#include <algorithm>
#include <unordered_set>

#include "lang/value_pretty_json.h"
#include "vm/methods_object_internal.h"

namespace qv {
namespace {

// Unknown stands for a name that is no Object method: object_has_method tests for it, and
// object_method answers Empty.
enum class Method : std::uint8_t {
    Unknown,
    Len,
    ToString,
    Keys,
    Values,
    Entries,
    Reverse,
    Clone,
    Concat,
    Delete,
    HasKey,
    Get,
    IsEmpty,
    FromEntries,
    Clear,
    Update,
    Pick,
    Omit,
    // The callback methods, in the order of ObjectCallbackMethod.
    Each,
    Map,
    Filter,
    Every,
    Some,
    Find,
    FindKey,
};

// Subtracting the position of Each maps one enum onto the other: Filter stands two places after
// Each and so becomes 2, which is ObjectCallbackMethod::Filter. This holds only for Each through
// FindKey, and only while both enums list them in the same order; an enumerator added to just one
// of them would make calls run the wrong method without any error.
ObjectCallbackMethod callback_kind(Method m) {
    return static_cast<ObjectCallbackMethod>(static_cast<int>(m) - static_cast<int>(Method::Each));
}

// Names are told apart by length first, so most calls compare one or two texts.
Method method_of(std::string_view name) {
    // A new name has to go under the case of its exact length, because under another case it is
    // never compared.
    switch (name.size()) {
        case 3:
            if (name == "len") return Method::Len;
            if (name == "get") return Method::Get;
            if (name == "map") return Method::Map;
            break;
        case 4:
            if (name == "keys") return Method::Keys;
            if (name == "each") return Method::Each;
            if (name == "find") return Method::Find;
            if (name == "pick") return Method::Pick;
            if (name == "omit") return Method::Omit;
            if (name == "some") return Method::Some;
            break;
        case 5:
            if (name == "clone") return Method::Clone;
            if (name == "clear") return Method::Clear;
            if (name == "every") return Method::Every;
            break;
        case 6:
            if (name == "values") return Method::Values;
            if (name == "concat") return Method::Concat;
            if (name == "delete") return Method::Delete;
            if (name == "update") return Method::Update;
            if (name == "filter") return Method::Filter;
            break;
        case 7:
            if (name == "entries") return Method::Entries;
            if (name == "reverse") return Method::Reverse;
            if (name == "has_key") return Method::HasKey;
            break;
        case 8:
            if (name == "is_empty") return Method::IsEmpty;
            if (name == "find_key") return Method::FindKey;
            break;
        case 9:
            if (name == "to_string") return Method::ToString;
            break;
        case 12:
            if (name == "from_entries") return Method::FromEntries;
            break;
        default: break;
    }
    return Method::Unknown;
}

// The key argument: a String's own text, else the display text (kept in
// `storage`); no argument is the empty key.
std::string_view key_argument(const std::vector<Value>& args, std::string& storage) {
    // The view points into args[0] or into `storage`, so both must stay unchanged for as long as
    // the key is in use.
    if (args.empty()) return {};
    if (args[0].is_string()) return args[0].text();
    storage = value_to_string(args[0]);
    return storage;
}

// Keys, values and entries all walk the map in the same order, so position i of each list belongs
// to the same entry while the map is unchanged.
Value key_list(const ObjectMap& map) {
    ValueItems keys;
    keys.reserve(map.size());
    for (const auto& entry : map) keys.push_back(Value::string(entry.key));
    return value_array_from(std::move(keys));
}

Value value_list(const ObjectMap& map) {
    ValueItems values;
    values.reserve(map.size());
    for (const auto& entry : map) values.push_back(value_clone(entry.value));
    return value_array_from(std::move(values));
}

// Each entry becomes a two-element Array of key and value, a shape that from_entries reads back.
Value entry_list(const ObjectMap& map) {
    ValueItems entries;
    entries.reserve(map.size());
    for (const auto& entry : map)
        entries.push_back(value_array_from({Value::string(entry.key), value_clone(entry.value)}));
    return value_array_from(std::move(entries));
}

// Walks the entries from the back and sets them in a new map, so a, b, c goes in as c, b, a. The
// receiver keeps its own order.
Value reversed(const ObjectMap& map) {
    ObjectMap out;
    out.reserve(map.size());
    for (auto it = map.entries().rbegin(); it != map.entries().rend(); ++it) out.set(it->key, it->value);
    return value_object_from_map(std::move(out));
}

// Works on a copy of the receiver's map, with the arguments laid over it from left to right. For a
// repeated key the last one wins: {a: 1} with {a: 2} and {a: 3} gives a = 3. Arguments that are
// not Objects are skipped.
Value concatenated(const ObjectMap& map, const std::vector<Value>& args) {
    ObjectMap out(map);
    for (const Value& arg : args) {
        if (!arg.is_object()) continue;
        for (const auto& entry : arg.as_object().map) out.set(entry.key, entry.value);
    }
    return value_object_from_map(std::move(out));
}

// Pairs of a list: Arrays of at least two elements, keyed by the first
// element's display text; anything else is skipped.
Value from_entries(const ObjectMap& map, const std::vector<Value>& args) {
    // Without an argument the result is a copy of the receiver's own map, while an argument that
    // is not an Array gives an empty object.
    if (args.empty()) return value_object_from_map(ObjectMap(map));
    ObjectMap out;
    if (!args[0].is_array()) return value_object_from_map(std::move(out));
    for (const Value& pair : args[0].as_array().items) {
        if (!pair.is_array()) continue;
        const auto& items = pair.as_array().items;
        if (items.size() < 2) continue;
        // Pairs are set in list order, so of two pairs with the same key the later value stays.
        if (items[0].is_string()) out.set(items[0].text_ref(), items[1]);
        else out.set(value_to_string(items[0]), items[1]);
    }
    return value_object_from_map(std::move(out));
}

// Stores every entry of the Object arguments into the receiver, or nothing
// when one of them would make the receiver contain itself.
CallResult update(Vm& vm, const Value& receiver, const std::vector<Value>& args, std::uint64_t pc) {
    // Entries are copied out first and written only after every check has passed, which is how a
    // failure leaves the receiver untouched. It also lets the receiver be its own argument, since
    // the map is not changed while it is being walked.
    std::vector<ObjectMap::Entry> collected;
    for (const Value& arg : args) {
        if (!arg.is_object()) continue;
        for (const auto& entry : arg.as_object().map) {
            // The test is on each value, not on the argument holding it: for a receiver r, an
            // argument {x: r} fails because its value leads back to r.
            if (value_reaches_container(entry.value, receiver))
                return fail(vm.runtime_error("object update() cannot write values that would form a circular reference",
                                             pc));
            collected.push_back(entry);
        }
    }
    ObjectMap& map = receiver.as_object().map;
    // Written in argument order, so the last argument that has a key decides its value.
    for (auto& entry : collected) map.set(std::move(entry.key), std::move(entry.value));
    return receiver;
}

// The result follows the order of the names, not of the map: from a, b, c the names c, a give c,
// a. Names the map lacks are skipped.
Value picked(const ObjectMap& map, const std::vector<Value>& args) {
    ObjectMap out;
    for (const std::string& key : name_list_argument(args)) {
        if (auto i = map.index_of(key)) out.set(map.key_at(*i), map.value_at(*i));
    }
    return value_object_from_map(std::move(out));
}

// Unlike picked, this walks the map itself, so the remaining entries keep the receiver's order.
Value omitted(const ObjectMap& map, const std::vector<Value>& args) {
    const std::vector<std::string> names = name_list_argument(args);
    ObjectMap out;
    // Short lists are searched directly; long ones through a set.
    constexpr std::size_t kLinearLimit = 8;
    // The set holds views into `names`, which therefore must outlive it and stay unchanged.
    std::unordered_set<std::string_view> name_set;
    // Eight names are still searched directly, and nine go into the set. The lookup in the loop
    // has to use the same condition, or it would search a set that was never filled and omit
    // nothing.
    if (names.size() > kLinearLimit) name_set.insert(names.begin(), names.end());
    for (const auto& entry : map) {
        std::string_view key = entry.key->view();
        bool listed = names.size() > kLinearLimit ? name_set.contains(key)
                                                  : std::find(names.begin(), names.end(), key) != names.end();
        if (!listed) out.set(entry.key, entry.value);
    }
    return value_object_from_map(std::move(out));
}

}  // namespace

// Shares method_of with object_method, so the two cannot disagree about which names exist.
bool object_has_method(std::string_view name) noexcept { return method_of(name) != Method::Unknown; }

CallResult object_method(Vm& vm, const Chunk& calling_chunk, const Value& receiver, std::string_view name,
                         std::vector<Value>& args, std::uint64_t pc) {
    // Held for the whole call: clearing or updating the map must not drop
    // the last reference to the receiver itself.
    const Value self = receiver;
    // This is a reference to the receiver's own map, not a copy, so what delete and clear do here
    // is seen by every holder of the object.
    ObjectMap& map = self.as_object().map;
    // Declared outside the switch because the view from key_argument may point into it.
    std::string key_storage;
    const Method method = method_of(name);
    switch (method) {
        case Method::Len: return Value::integer(static_cast<std::int64_t>(map.size()));
        case Method::ToString:
            // The marker test receives a null pointer when the call has no argument.
            return Value::string(is_json_pretty_marker(args.empty() ? nullptr : &args[0]) ? value_to_pretty_json(self)
                                                                                            : value_to_json(self));
        case Method::Keys: return key_list(map);
        case Method::Values: return value_list(map);
        case Method::Entries: return entry_list(map);
        case Method::Reverse: return reversed(map);
        case Method::Clone: return value_deep_copy(self);
        case Method::Concat: return concatenated(map, args);
        case Method::Delete: {
            // The answer tells whether the key was present; the removed value itself is dropped at
            // the end of this block.
            std::optional<Value> removed = map.take(key_argument(args, key_storage));
            return Value::boolean(removed.has_value());
        }
        case Method::HasKey: return Value::boolean(map.contains(key_argument(args, key_storage)));
        case Method::Get: {
            // The second argument is used only when the key is absent. A key stored with null
            // counts as found, so its null is answered rather than the fallback.
            if (const Value* found = map.find(key_argument(args, key_storage))) return value_clone(*found);
            return args.size() > 1 ? value_clone(args[1]) : Value::empty();
        }
        case Method::IsEmpty: return Value::boolean(map.empty());
        case Method::FromEntries: return from_entries(map, args);
        case Method::Clear: map.clear(); return self;
        case Method::Update: return update(vm, self, args, pc);
        case Method::Pick: return picked(map, args);
        case Method::Omit: return omitted(map, args);
        // Just these seven cases may reach callback_kind, whose subtraction has no meaning for
        // other methods.
        case Method::Each:
        case Method::Map:
        case Method::Filter:
        case Method::Every:
        case Method::Some:
        case Method::Find:
        case Method::FindKey: return object_callback_method(vm, calling_chunk, self, callback_kind(method), args, pc);
        // There is no default label, so a compiler that warns about unhandled enumerators will
        // point out a Method added without a case.
        case Method::Unknown: break;
    }
    return Value::empty();
}

}  // namespace qv
