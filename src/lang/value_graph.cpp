// Structural equality, deep copy and the size estimate (the cycle test is
// value_reach.cpp).
#include <string>
#include <vector>

#include "lang/value.h"
#include "platform/native_stack.h"

namespace qv {

// Three walks over values that share parts and can form cycles, each ending in its own way.
// Equality follows chains of bound methods in a loop and compares arrays, objects and instances by
// identity, so it never descends into their contents. Deep copy recurses, carrying a depth and a
// running count down every path, and stops with one of the error types defined here when either
// grows too large. The size estimate keeps its own list of pending values and marks shared
// containers in sets the caller passes in, so cycles end there without a depth limit.
ValueDepthError::ValueDepthError()
    : std::runtime_error("value nesting exceeds " + std::to_string(kMaxValueDepth) + " levels") {}

// Throws the same type as the depth limit, so a handler for too deep nesting also covers a thread
// whose stack is too small for 4096 levels. It must run before the walk goes a level deeper, while
// the reserve is still free for the throw.
void check_walk_stack() {
    if (native_stack_nearly_exhausted(kValueWalkStackReserve)) [[unlikely]]
        throw ValueDepthError("value nesting exceeds the native stack of this thread");
}

// Builds the error and leaves throwing to the caller. With the limit at 2^28 the message names
// 268435456 bytes.
ValueSizeError ValueSizeError::text() {
    return ValueSizeError("the text or byte string built exceeds " + std::to_string(kMaxBuiltBytes) + " bytes");
}
// Shared by arrays and deep copies; with the limit at 2^24 the message names 16777216 values.
ValueSizeError ValueSizeError::values() {
    return ValueSizeError("the array or copy built exceeds " + std::to_string(kMaxBuiltValues) + " values");
}

namespace {

// Components of a path as the operating system splits them: repeated
// separators and interior "." are ignored, a root and a leading "." kept.
std::vector<std::string_view> path_components(std::string_view path) {
    // The views point into the caller's text, so that text must outlive the result.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    if (!path.empty() && path[0] == '/') {
        out.push_back("/");
        i = 1;
    }
    bool first = true;
    // The bound includes path.size() so that the last component is taken too; at the end the part
    // is empty and gets dropped. Thus "a/b" and "a//b/" both give a, b, and an empty path gives no
    // components.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        // A "." survives just as the very first component of a path without a root: "./a" gives
        // ".", "a", while "a/./b" gives "a", "b" and "/./a" gives "/", "a". So "./a" and "a" stay
        // different.
        if (!part.empty() && !(part == "." && !(first && out.empty()))) out.push_back(part);
        first = false;
        i = j + 1;
    }
    return out;
}

// Equal handles settle it without reading the characters. Past that test both handles are
// dereferenced, so neither may be null when they differ.
bool same_text(const Text& a, const Text& b) { return a == b || a->view() == b->view(); }

// What a script function value's index is a function of: its chunk, or for
// a closure the run that made it; null for a bare index.
const HeapObject* function_owner(const Value& f) {
    if (f.is(ValueKind::Function)) return &f.chunk<HeapObject>();
    if (f.is(ValueKind::Closure)) return f.as_closure().identity_owner();
    return nullptr;
}

}  // namespace

// Works by narrowing: bound methods are peeled down to their receivers, script functions are
// settled across their kinds, and from there on different kinds are unequal. An Int 1 therefore
// differs from a Float 1.0, as no number is converted.
bool value_structural_equal(const Value& a_in, const Value& b_in) {
    const Value* a = &a_in;
    const Value* b = &b_in;
    // Bound methods compare their receivers; walk the chain without recursion.
    while (a->is_bound_method() && b->is_bound_method()) {
        const auto& x = a->as_bound_method();
        const auto& y = b->as_bound_method();
        // The same record on both sides has the same rest of the chain, so the walk can end here.
        if (&x == &y) return true;
        if (x.through_this != y.through_this || !same_text(x.name, y.name)) return false;
        a = &x.receiver;
        b = &y.receiver;
    }
    // Must come before the kind test, because a bare index and a function that carries its chunk
    // are of different kinds and can still be equal.
    if (a->is_script_function() && b->is_script_function()) {
        if (a->function_index() != b->function_index()) return false;
        // An index names a function of its chunk: values that carry their
        // chunks (functions and closures) are equal only on the same one,
        // and closures only when the same run of it made them.
        const HeapObject* ca = function_owner(*a);
        const HeapObject* cb = function_owner(*b);
        // A side without an owner matches on the index alone: bare index 3 equals function 3 of
        // any chunk, while functions 3 of two different chunks are unequal.
        return !ca || !cb || ca == cb;
    }
    if (a->kind() != b->kind()) return false;

    switch (a->kind()) {
        case ValueKind::Null:
        case ValueKind::Empty:
        case ValueKind::QV:
        case ValueKind::Math:
        case ValueKind::Modbus:
        case ValueKind::Net: return true;
        case ValueKind::Int: return a->as_int() == b->as_int();
        case ValueKind::Bool: return a->as_bool() == b->as_bool();
        // The comparison of the float type itself: NaN is unequal even to itself, and -0.0 equals
        // 0.0.
        case ValueKind::Float: return a->as_float() == b->as_float();
        case ValueKind::String:
        case ValueKind::NativeFunction:
        case ValueKind::Base64:
        case ValueKind::Html:
        case ValueKind::Crypto:
        case ValueKind::Url:
        // Path compares its text as written, so "a//b" and "a/b" differ here, unlike for Fs below.
        case ValueKind::Path: return a->identity() == b->identity() || a->text() == b->text();
        case ValueKind::Fs: return path_components(a->text()) == path_components(b->text());
        case ValueKind::Bytes: return a->identity() == b->identity() || a->as_bytes().data == b->as_bytes().data;
        case ValueKind::Array:
        case ValueKind::Object:
        case ValueKind::Instance:
        case ValueKind::Iterator:
        // Containers are equal only as the same object: two separate arrays holding just 1 are
        // unequal. This also keeps equality from running into cycles.
        case ValueKind::Class: return a->identity() == b->identity();
        case ValueKind::Task: {
            if (a->identity() == b->identity()) return true;
            // Two task values may stand for one handle. The null test keeps two different tasks
            // without a handle from counting as equal.
            return a->as_task().handle && a->as_task().handle == b->as_task().handle;
        }
        case ValueKind::ExtensionFunction: {
            const auto& x = a->as_extension_function();
            const auto& y = b->as_extension_function();
            return x.call_id == y.call_id && x.module_id == y.module_id && same_text(x.name, y.name);
        }
        case ValueKind::ExtensionObject: {
            const auto& x = a->as_extension_object();
            const auto& y = b->as_extension_object();
            return x.module_id == y.module_id && x.type_id == y.type_id && x.object_id == y.object_id &&
                   x.generation == y.generation && same_text(x.type_name, y.type_name);
        }
        case ValueKind::Ffi: {
            if (a->ffi_kind() != b->ffi_kind()) return false;
            // Among the FFI kinds only pointers are compared by content; the others are equal just
            // as the same object.
            if (a->ffi_kind() != FfiKind::Pointer) return a->identity() == b->identity();
            return a->identity() == b->identity() || a->as_service()->equals(*b->as_service());
        }
        case ValueKind::Regex: {
            const auto& x = a->as_regex();
            const auto& y = b->as_regex();
            return same_text(x.pattern, y.pattern) && same_text(x.flags, y.flags);
        }
        case ValueKind::Date: {
            const auto& x = a->as_date();
            const auto& y = b->as_date();
            return x.days == y.days && x.second_of_day == y.second_of_day && x.nanosecond == y.nanosecond;
        }
        // A digest state equals only the very same stored value.
        case ValueKind::Md5: return a == b;
        case ValueKind::Mysql:
        case ValueKind::MysqlTransaction:
        case ValueKind::Process:
        case ValueKind::Reqwest:
        case ValueKind::Device:
        case ValueKind::WebServer:
        case ValueKind::TcpServer:
        case ValueKind::TcpClient:
        case ValueKind::UdpSocket:
        case ValueKind::WsServer:
        case ValueKind::WsSocket: {
            const ServicePayload* x = a->as_service();
            const ServicePayload* y = b->as_service();
            // A missing payload equals only another missing one, and equals() is never called
            // through null.
            if (!x || !y) return x == y;
            return x == y || x->equals(*y);
        }
        case ValueKind::Timer: {
            const auto& x = a->as_timer();
            const auto& y = b->as_timer();
            return x.number == y.number && x.shared == y.shared;
        }
        case ValueKind::BoundMethod:  // one side only: kinds differ, handled above
        case ValueKind::LocalFunction:
        case ValueKind::Function:
        case ValueKind::Closure: return false;
    }
    return false;
}

namespace {

// `copied` counts the values copied so far, shared parts once per path.
Value deep_copy(const Value& v, std::size_t depth, std::size_t& copied) {
    switch (v.kind()) {
        case ValueKind::Array:
        case ValueKind::Object:
        case ValueKind::Instance:
        case ValueKind::Iterator:
            // The root has depth 0, so 4096 nested containers pass and the next one throws.
            // Scalars inside the deepest container return before this test.
            if (depth >= kMaxValueDepth) throw ValueDepthError();
            check_walk_stack();
            break;
        default: return v;
    }
    switch (v.kind()) {
        case ValueKind::Array: {
            const auto& items = v.as_array().items;
            auto copy = make_ref<ArrayObject>();
            // A copy in a field of a copied instance is what the record counts on.
            copy->leaf_pinned = v.as_array().leaf_pinned;
            // Counted before the memory is reserved, so an oversized copy fails before allocating.
            // Doubling with a = [a, a] from a scalar, 23 rounds count 2^24 - 2 values and pass; a
            // 24th round goes over the limit.
            check_built_values(copied += items.size());
            copy->items.reserve(items.size());
            for (const Value& item : items) copy->items.push_back(deep_copy(item, depth + 1, copied));
            return Value::array(std::move(copy));
        }
        case ValueKind::Object: {
            const auto& map = v.as_object().map;
            auto copy = make_ref<MapObject>();
            check_built_values(copied += map.size());
            copy->map.reserve(map.size());
            for (const auto& entry : map) copy->map.set(entry.key, deep_copy(entry.value, depth + 1, copied));
            return Value::object(std::move(copy));
        }
        case ValueKind::Instance: {
            const auto& inst = v.as_instance();
            // The copy shares the layout: neither changes it once shared.
            auto copy = make_ref<InstanceObject>(inst.class_name, inst.layout, inst.methods);
            copy->methods_chunk = inst.methods_chunk;
            copy->fields_hide_methods = inst.fields_hide_methods;
            check_built_values(copied += inst.slots.size());
            copy->slots.reserve(inst.slots.size());
            // The slots carry no names: slot i belongs to field i of the shared layout, so the
            // order must be kept.
            for (const Value& field : inst.slots) copy->slots.push_back(deep_copy(field, depth + 1, copied));
            return Value::instance(std::move(copy));
        }
        case ValueKind::Iterator: {
            const auto& state = v.as_iterator().state;
            if (const auto* list = std::get_if<IterPairList>(&state)) {
                IterPairList copy;
                copy.position = list->position;
                // Each pair counts as two values, its key and its value, and both are copied
                // deeply.
                check_built_values(copied += 2 * list->pairs.size());
                copy.pairs.reserve(list->pairs.size());
                for (const auto& [key, value] : list->pairs)
                    copy.pairs.emplace_back(deep_copy(key, depth + 1, copied), deep_copy(value, depth + 1, copied));
                return Value::iterator(make_ref<IteratorObject>(std::move(copy)));
            }
            // Other states are copied as a whole into a new iterator object, without a deep copy
            // of what they refer to.
            return Value::iterator(make_ref<IteratorObject>(state));
        }
        default: return v;
    }
}

}  // namespace

Value value_deep_copy(const Value& v) {
    // Each call starts its own count, so the limit holds per copy. The root itself is not counted:
    // [[1, 2], [3]] counts 2 + 2 + 1 = 5.
    std::size_t copied = 0;
    return deep_copy(v, 0, copied);
}

// Sums what values hold beyond their own slot; a slot is counted by the container it lies in, so a
// lone Int gives 0. Passing the same sets to several calls counts a container shared between those
// roots once.
std::uint64_t value_estimated_bytes(const Value& root, VisitedSets& visited) {
    constexpr std::uint64_t kSlot = sizeof(Value);
    constexpr std::uint64_t kEntry = sizeof(ObjectMap::Entry);
    constexpr std::uint64_t kMember = sizeof(MemberTable::Entry);
    constexpr std::uint64_t kPair = sizeof(std::pair<Value, Value>);

    std::uint64_t total = 0;
    auto add = [&](std::uint64_t n) { total = sat_add(total, n); };
    // Holds pointers to values in place inside their containers, so nothing may change the graph
    // during the walk.
    std::vector<const Value*> pending{&root};
    // Functions and closures share this set, so a chunk used by many of them is added once.
    auto chunk_once = [&](const Ref<HeapObject>& chunk) {
        if (chunk && visited.chunks.insert(chunk.get()).second) add(chunk_estimated_bytes(*chunk));
    };
    while (!pending.empty()) {
        const Value& v = *pending.back();
        pending.pop_back();
        switch (v.kind()) {
            case ValueKind::String:
            case ValueKind::NativeFunction: add(v.text().size()); break;
            case ValueKind::ExtensionFunction: add(v.as_extension_function().name->size()); break;
            case ValueKind::ExtensionObject: add(v.as_extension_object().type_name->size()); break;
            case ValueKind::Bytes: add(v.as_bytes().data.size()); break;
            case ValueKind::Array: {
                // Marking before the items are pushed is what ends a cycle: an array met again
                // through its own items adds nothing. Strings have no such set and count at each
                // meeting.
                if (!visited.arrays.insert(v.identity()).second) break;
                const auto& items = v.as_array().items;
                // Inline slots are part of the record: counted as used.
                add(sat_mul(items.capacity() > kInlineItems ? items.capacity() : items.size(), kSlot));
                for (const Value& item : items) pending.push_back(&item);
                break;
            }
            case ValueKind::Object: {
                if (!visited.objects.insert(v.identity()).second) break;
                const auto& map = v.as_object().map;
                add(sat_mul(map.capacity(), kEntry));
                for (const auto& entry : map) {
                    add(entry.key->size());
                    pending.push_back(&entry.value);
                }
                break;
            }
            case ValueKind::Instance: {
                if (!visited.instances.insert(v.identity()).second) break;
                const auto& inst = v.as_instance();
                add(inst.class_name ? inst.class_name->size() : 0);
                // The reserved capacity is counted, while the loop below visits just the slots
                // that belong to fields.
                add(sat_mul(inst.slots.capacity(), kSlot));
                for (std::size_t i = 0; i < inst.field_count(); ++i) {
                    add(inst.field_key(i)->size());
                    pending.push_back(&inst.slots[i]);
                }
                break;
            }
            case ValueKind::Class: {
                if (!visited.classes.insert(v.identity()).second) break;
                const auto& cls = v.as_class();
                add(cls.name ? cls.name->size() : 0);
                add(sat_mul(cls.members.capacity(), kMember));
                for (const auto& member : cls.members) {
                    add(member.key->size());
                    pending.push_back(&member.value.value);
                }
                break;
            }
            case ValueKind::Function: {
                Ref<HeapObject> chunk(v.heap());
                chunk_once(chunk);
                break;
            }
            case ValueKind::Closure: {
                const auto& closure = v.as_closure();
                chunk_once(closure.chunk);
                // The closure itself is not marked; its cells are. A closure stored in its own
                // cell is met a second time, finds its chunk and cells already marked and pushes
                // nothing.
                for (const auto& cell : closure.cells) {
                    if (!cell || !visited.cells.insert(cell.get()).second) continue;
                    add(kSlot);
                    pending.push_back(&cell->value);
                }
                break;
            }
            case ValueKind::Regex: add(sat_add(v.as_regex().pattern->size(), v.as_regex().flags->size())); break;
            case ValueKind::Iterator: {
                if (!visited.iterators.insert(v.identity()).second) break;
                const auto& state = v.as_iterator().state;
                // Pair lists can lead to further values, so these go back on the pending list;
                // byte and text states add just their length.
                if (const auto* list = std::get_if<IterPairList>(&state)) {
                    add(sat_mul(list->pairs.capacity(), kPair));
                    for (const auto& [key, value] : list->pairs) {
                        pending.push_back(&key);
                        pending.push_back(&value);
                    }
                } else if (const auto* bytes = std::get_if<IterBytes>(&state)) {
                    add(bytes->bytes ? bytes->bytes->data.size() : 0);
                } else if (const auto* text = std::get_if<IterText>(&state)) {
                    add(text->text->size());
                }
                break;
            }
            case ValueKind::BoundMethod: {
                const auto& bound = v.as_bound_method();
                add(bound.name->size());
                // Bound methods are not marked, so the name counts at each meeting; a receiver
                // that is an already marked container adds nothing more.
                pending.push_back(&bound.receiver);
                break;
            }
            default: break;
        }
    }
    return total;
}

}  // namespace qv
