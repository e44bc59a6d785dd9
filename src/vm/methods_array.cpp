// Methods of Array receivers: name lookup and the methods that run no
// script code. The receiver is the shared list itself, so the methods that
// change it change it for every holder.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <unordered_set>

#include "lang/value_pretty_json.h"
#include "vm/methods_array_internal.h"

namespace qv {

namespace {

using namespace array_methods;

// Callbacks has to stay the last enumerator: array_method treats any value from it upward as a
// callback method, and callback() adds the CallbackMethod number to it. An enumerator placed after
// it would share its number with one of those methods.
enum class Method : std::uint8_t {
    Unknown,
    Len,
    ToString,
    Join,
    Push,
    Pop,
    First,
    Last,
    At,
    Shift,
    Unshift,
    Insert,
    Reverse,
    Sort,
    Slice,
    Splice,
    Concat,
    Contains,
    IndexOf,
    LastIndexOf,
    Keys,
    Values,
    Clone,
    Entries,
    Delete,
    RemoveAt,
    Clear,
    IsEmpty,
    Unique,
    Chunk,
    Fill,
    Flat,
    // The callback methods follow, one value per CallbackMethod.
    Callbacks,
};

// The result has no enumerator of its own, which is valid because the enum has a fixed underlying
// type. Callbacks is 32 and CallbackMethod::Map is 7, so map becomes 39; array_method subtracts 32
// again to get back to Map. The sum must fit in the eight bits of Method.
constexpr Method callback(CallbackMethod m) noexcept {
    return static_cast<Method>(static_cast<int>(Method::Callbacks) + static_cast<int>(m));
}

// Buckets by length keep the lookup to a few short compares.
Method lookup(std::string_view name) noexcept {
    // A name is compared only inside the case for its own length, so a new method must go under
    // its exact character count (reduce_right under 12) and, in the nested switches, under its
    // first letter. Put elsewhere it would compile and never be found.
    switch (name.size()) {
        case 2: return name == "at" ? Method::At : Method::Unknown;
        case 3:
            if (name == "len") return Method::Len;
            if (name == "pop") return Method::Pop;
            if (name == "map") return callback(CallbackMethod::Map);
            return Method::Unknown;
        case 4:
            switch (name[0]) {
                case 'j': return name == "join" ? Method::Join : Method::Unknown;
                case 'p': return name == "push" ? Method::Push : Method::Unknown;
                case 'l': return name == "last" ? Method::Last : Method::Unknown;
                case 's':
                    if (name == "sort") return Method::Sort;
                    return name == "some" ? callback(CallbackMethod::Some) : Method::Unknown;
                case 'k': return name == "keys" ? Method::Keys : Method::Unknown;
                case 'e': return name == "each" ? callback(CallbackMethod::Each) : Method::Unknown;
                case 'f':
                    if (name == "find") return callback(CallbackMethod::Find);
                    if (name == "fill") return Method::Fill;
                    return name == "flat" ? Method::Flat : Method::Unknown;
                default: return Method::Unknown;
            }
        case 5:
            switch (name[0]) {
                case 'f': return name == "first" ? Method::First : Method::Unknown;
                case 's':
                    if (name == "shift") return Method::Shift;
                    return name == "slice" ? Method::Slice : Method::Unknown;
                case 'c':
                    if (name == "clone") return Method::Clone;
                    if (name == "clear") return Method::Clear;
                    return name == "chunk" ? Method::Chunk : Method::Unknown;
                case 'e': return name == "every" ? callback(CallbackMethod::Every) : Method::Unknown;
                default: return Method::Unknown;
            }
        case 6:
            switch (name[0]) {
                case 'i': return name == "insert" ? Method::Insert : Method::Unknown;
                case 's': return name == "splice" ? Method::Splice : Method::Unknown;
                case 'c': return name == "concat" ? Method::Concat : Method::Unknown;
                case 'v': return name == "values" ? Method::Values : Method::Unknown;
                case 'd': return name == "delete" ? Method::Delete : Method::Unknown;
                case 'u': return name == "unique" ? Method::Unique : Method::Unknown;
                case 'f': return name == "filter" ? callback(CallbackMethod::Filter) : Method::Unknown;
                case 'r': return name == "reduce" ? callback(CallbackMethod::Reduce) : Method::Unknown;
                default: return Method::Unknown;
            }
        case 7:
            if (name == "unshift") return Method::Unshift;
            if (name == "reverse") return Method::Reverse;
            if (name == "entries") return Method::Entries;
            return Method::Unknown;
        case 8:
            if (name == "contains") return Method::Contains;
            if (name == "index_of") return Method::IndexOf;
            if (name == "is_empty") return Method::IsEmpty;
            if (name == "flat_map") return callback(CallbackMethod::FlatMap);
            return Method::Unknown;
        case 9:
            if (name == "to_string") return Method::ToString;
            if (name == "remove_at") return Method::RemoveAt;
            if (name == "find_last") return callback(CallbackMethod::FindLast);
            return Method::Unknown;
        case 10: return name == "find_index" ? callback(CallbackMethod::FindIndex) : Method::Unknown;
        case 12: return name == "reduce_right" ? callback(CallbackMethod::ReduceRight) : Method::Unknown;
        case 13: return name == "last_index_of" ? Method::LastIndexOf : Method::Unknown;
        case 15: return name == "find_last_index" ? callback(CallbackMethod::FindLastIndex) : Method::Unknown;
        default: return Method::Unknown;
    }
}

// Whether the method stores its arguments into the array.
bool stores_arguments(Method m) noexcept {
    // array_method consults this list before it calls note_store_into_array, so a new method that
    // puts its arguments into the receiver has to be added here. concat does not belong: it stores
    // its arguments in a new array.
    return m == Method::Push || m == Method::Unshift || m == Method::Insert || m == Method::Splice ||
           m == Method::Fill;
}

// Moves the arguments from `first` on into `items` before `at`.
void insert_args(ValueItems& items, std::size_t at, std::vector<Value>& args, std::size_t first) {
    // `first` can lie beyond the end: splice passes 2 even when the call had one argument or none,
    // and begin() + 2 would then be out of range.
    if (first >= args.size()) return;
    // The arguments are left moved-from, so a caller must read positions and counts out of `args`
    // before calling this. `at` may be at most items.size(), which appends.
    auto from = std::make_move_iterator(args.begin() + static_cast<std::ptrdiff_t>(first));
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), from, std::make_move_iterator(args.end()));
}

// Empties `items` and gives back what it held. A list whose buffer was taken
// away keeps no inline room (it would allocate even for one element), so the
// emptied list is made anew.
ValueItems take_items(ValueItems& items) {
    ValueItems out(std::move(items));
    std::destroy_at(&items);
    std::construct_at(&items);
    return out;
}

// Takes element i out of the list.
Value take_at(ValueItems& items, std::size_t i) {
    // The element is moved out first, because erase shifts every later element down by one and
    // overwrites slot i. `i` must be below the size; the callers check that. The cost grows with
    // the number of elements behind i.
    Value out = std::move(items[i]);
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    return out;
}

// Copies the half-open range [from, to). A reversed range such as from 3 to 1 gives an empty list
// instead of an invalid iterator pair. `to` is not checked against the size here, so callers pass
// a clamped value.
ValueItems copy_range(const ValueItems& items, std::size_t from, std::size_t to) {
    if (from >= to) return {};
    return ValueItems(items.begin() + static_cast<std::ptrdiff_t>(from),
                      items.begin() + static_cast<std::ptrdiff_t>(to));
}

// A null separator means the call passed none, and a comma is used. The separator goes before each
// element but the first, so an empty list gives an empty text and a single element stands without
// one.
Value join(const ValueItems& items, const Value* separator) {
    std::string sep = separator ? value_to_string(*separator) : std::string(",");
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += sep;
        value_append_string(out, items[i]);
    }
    return Value::string(out);
}

Value index_of(const ValueItems& items, const Value* needle, bool from_end) {
    if (!needle) return Value::integer(-1);
    const std::size_t n = items.size();
    for (std::size_t k = 0; k < n; ++k) {
        // k counts up in both directions because an unsigned index counting down could not end on
        // i >= 0. With n = 3 and from_end set, k = 0, 1, 2 visits 2, 1, 0, so the first match is
        // the last occurrence.
        const std::size_t i = from_end ? n - 1 - k : k;
        if (value_structural_equal(items[i], *needle)) return Value::integer(static_cast<std::int64_t>(i));
    }
    return Value::integer(-1);
}

// Hashing of the kinds whose structural equality is a plain comparison of
// one scalar, one text or one shared part. Equal values of these kinds are
// always of the same kind, so every other kind (functions compare across
// their three kinds) can be checked apart from them.
bool hashable(const Value& v) noexcept {
    switch (v.kind()) {
        case ValueKind::Null:
        case ValueKind::Empty:
        case ValueKind::Int:
        case ValueKind::Bool:
        case ValueKind::String:
        case ValueKind::Array:
        case ValueKind::Object:
        case ValueKind::Instance: return true;
        // NaN equals nothing, itself included, so it is never a duplicate.
        case ValueKind::Float: return !std::isnan(v.as_float());
        // unique() compares the kinds that end here one by one. Letting a kind in above requires
        // that ScalarHash gives equal values of it equal hashes.
        default: return false;
    }
}

// Integers and addresses hash to themselves in the standard library: keys in
// arithmetic progression (multiples of a bucket-count prime, aligned
// addresses) would share a bucket, so every bit is mixed into every other.
inline std::size_t mix_hash(std::uint64_t x) noexcept {
    // Each step can be undone (a shift-xor, or a multiplication by an odd number modulo 2^64), so
    // two different inputs never give the same 64-bit result. Only the final cast can lose bits,
    // where size_t is narrower.
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return static_cast<std::size_t>(x);
}

// Hashes the value pointed to, not the pointer, and has to agree with StructuralEq: values that
// compare equal must hash alike, or the set would keep both. The kind is mixed in for most kinds
// so that, for example, an Int and a Bool do not collide systematically. A collision costs only an
// extra comparison.
struct ScalarHash {
    std::size_t operator()(const Value* v) const noexcept {
        const auto kind = static_cast<std::uint64_t>(v->kind());
        switch (v->kind()) {
            case ValueKind::Int: return mix_hash(static_cast<std::uint64_t>(v->as_int()) ^ (kind << 56));
            // 0.0 and -0.0 are equal and must hash alike.
            case ValueKind::Float:
                return mix_hash(std::hash<double>{}(v->as_float() == 0.0 ? 0.0 : v->as_float()) ^ kind);
            case ValueKind::Bool: return mix_hash(v->as_bool() ? kind + 1 : kind);
            case ValueKind::String: return v->text_object().hash();
            case ValueKind::Array:
            case ValueKind::Object:
            case ValueKind::Instance:
                // Hashing the address is right only while structural equality of these kinds means
                // the same shared part. If it compared contents, two equal arrays could land in
                // different buckets and both be kept.
                return mix_hash(reinterpret_cast<std::uintptr_t>(v->identity()) ^ kind);
            default: return mix_hash(kind);
        }
    }
};

// Without this the set would compare the pointers themselves, and since each element has its own
// address, no duplicate would ever be found.
struct StructuralEq {
    bool operator()(const Value* a, const Value* b) const { return value_structural_equal(*a, *b); }
};

// Keeps the first occurrence of each value, in the original order: [2, 1, 2] gives [2, 1]. Both
// `seen` and `others` hold pointers into `items`, so that list must not change while the loop
// runs; the results go to a separate list.
Value unique(const ValueItems& items) {
    ValueItems out;
    std::unordered_set<const Value*, ScalarHash, StructuralEq> seen;
    std::vector<const Value*> others;  // taken elements of the other kinds
    for (const Value& v : items) {
        // Three cases: hashable values are checked in the set, other kinds in `others`, and a NaN
        // takes neither branch and is always kept, so [NaN, NaN] stays as it is.
        if (hashable(v)) {
            if (!seen.insert(&v).second) continue;
        } else if (!v.is_float()) {
            // A linear search, so the time grows with the square of the number of distinct
            // elements of these kinds. Hashable elements are never put in `others` and do not slow
            // it down.
            bool dup = std::any_of(others.begin(), others.end(),
                                   [&](const Value* o) { return value_structural_equal(*o, v); });
            if (dup) continue;
            others.push_back(&v);
        }
        out.push_back(v);
    }
    return new_array(std::move(out));
}

// Splits into runs of `size`, the last one possibly shorter: five elements with size 2 give the
// ranges [0, 2), [2, 4) and [4, 5). A size below 1 gives an empty array, not an error; it also
// keeps the division below from dividing by zero.
Value chunked(const ValueItems& items, std::int64_t size) {
    ValueItems out;
    if (size < 1) return new_array(std::move(out));
    const auto step = static_cast<std::uint64_t>(size);
    out.reserve(items.size() / step + 1);
    for (std::size_t i = 0; i < items.size();) {
        // Comparing `step` with what is left, rather than computing i + step first, keeps a huge
        // size from overflowing. The cast to size_t is reached only when step is smaller than the
        // remainder, so it loses nothing.
        const std::size_t end = items.size() - i <= step ? items.size() : i + static_cast<std::size_t>(step);
        out.push_back(new_array(copy_range(items, i, end)));
        i = end;
    }
    return new_array(std::move(out));
}

// Array arguments are opened by one level only: [1] with the arguments [2, [3]] and 4 gives [1, 2,
// [3], 4]. The receiver stays unchanged, and it may also be one of the arguments, because the
// result is built in its own list.
Value concat(const ValueItems& items, const std::vector<Value>& args) {
    std::size_t total = items.size();
    for (const Value& a : args) total += a.is_array() ? a.as_array().items.size() : 1;
    ValueItems out;
    out.reserve(total);
    out.insert(out.end(), items.begin(), items.end());
    for (const Value& a : args) {
        if (a.is_array()) {
            const auto& more = a.as_array().items;
            out.insert(out.end(), more.begin(), more.end());
        } else {
            out.push_back(a);
        }
    }
    return new_array(std::move(out));
}

// Removes a range, puts the arguments from the third on in its place and returns the removed
// elements as a new array. On five elements, the arguments 1, 2, x give start 1 and end 3:
// elements 1 and 2 are removed and x is inserted at 1. With no arguments at all, everything is
// removed.
Value splice(ValueItems& items, std::vector<Value>& args) {
    const std::size_t n = items.size();
    const std::size_t start = clamped_position(int_arg(args, 0, 0), n);
    std::size_t end = start;
    if (args.size() >= 2) {
        const std::int64_t count = value_to_int_lossy(args[1]);
        // A count below 1 leaves end at start, so nothing is removed and the call only inserts.
        // The count is compared with n - start because start + count could overflow.
        if (count >= 1) end = static_cast<std::uint64_t>(count) >= n - start ? n : start + static_cast<std::size_t>(count);
    } else {
        end = n;
    }
    auto first = items.begin() + static_cast<std::ptrdiff_t>(start);
    auto last = items.begin() + static_cast<std::ptrdiff_t>(end);
    // The elements are moved out before erase destroys their slots. The erase also invalidates
    // both iterators, which is why the insertion below goes by the index `start`.
    ValueItems removed(std::make_move_iterator(first), std::make_move_iterator(last));
    items.erase(first, last);
    insert_args(items, start, args, 2);
    return new_array(std::move(removed));
}

// Overwrites existing slots only and never makes the list longer. With five elements, a start of 1
// and an end of -1 become 1 and 4, so slots 1 to 3 are set. An end at or before the start changes
// nothing.
void fill(ValueItems& items, const std::vector<Value>& args) {
    const std::size_t n = items.size();
    const Value value = args.empty() ? Value::empty() : args[0];
    const std::size_t start = clamped_position(int_arg(args, 1, 0), n);
    const std::size_t end = args.size() >= 3 ? clamped_position(value_to_int_lossy(args[2]), n) : n;
    for (std::size_t i = start; i < end; ++i) items[i] = value;
}

// Each element becomes its own two-element array of index and element: ["a", "b"] gives [[0, "a"],
// [1, "b"]].
Value entries(const ValueItems& items) {
    ValueItems out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        ValueItems pair;
        pair.reserve(2);
        pair.push_back(Value::integer(static_cast<std::int64_t>(i)));
        pair.push_back(items[i]);
        out.push_back(new_array(std::move(pair)));
    }
    return new_array(std::move(out));
}

Value keys(std::size_t n) {
    ValueItems out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(Value::integer(static_cast<std::int64_t>(i)));
    return new_array(std::move(out));
}

}  // namespace

// Uses the same lookup as array_method, so the two agree on which names exist. array_method
// answers an unknown name with the empty value, which pop on an empty array also returns; this
// function tells the two cases apart.
bool array_has_method(std::string_view name) noexcept { return lookup(name) != Method::Unknown; }

namespace array_methods {

// `depth` has to be 0 or more, since only an exact 0 stops the descent into arrays. For v = [2,
// [3]] and depth 1, the call adds 2 and then [3] unopened, because its elements are handled with
// depth 0.
void flatten_into(ValueItems& out, const Value& v, std::int64_t depth, std::size_t nesting) {
    if (depth == 0 || !v.is_array()) {
        // Checked with the size the list is about to have, so the limit applies before the list
        // grows.
        check_built_values(out.size() + 1);  // shared arrays are flattened once per path
        out.push_back(v);
        return;
    }
    if (nesting >= kMaxValueDepth) throw ValueDepthError();
    check_walk_stack();
    // `out` must not be the list of `v` or of an array inside it: the push_back above would
    // invalidate this loop's iterators.
    for (const Value& e : v.as_array().items) flatten_into(out, e, depth - 1, nesting + 1);
}

}  // namespace array_methods

// The receiver must be an Array, as as_array() is used without a check. Callback methods leave
// early and work on a copy of the list; the others work on the shared list directly. `args` may be
// moved from, so the caller should not rely on its contents afterwards. Methods that change the
// array mostly return it, which allows chaining.
CallResult array_method(Vm& vm, const Chunk& calling_chunk, const Value& receiver, std::string_view name,
                        std::vector<Value>& args, std::uint64_t pc) {
    const Method method = lookup(name);
    if (method == Method::Unknown) return Value::empty();
    if (method >= Method::Callbacks) {
        const auto which = static_cast<CallbackMethod>(static_cast<int>(method) - static_cast<int>(Method::Callbacks));
        return callback_method(which, vm, calling_chunk, receiver, args, pc);
    }
    // Held for the whole call: results that are the array return it.
    Value self = receiver;
    ValueItems& items = self.as_array().items;
    // The size before the method runs. It is not updated, so after a change to the list it no
    // longer holds.
    const std::size_t n = items.size();
    // This has to come before the switch, because push, insert and the like move the arguments
    // away and there would be nothing left to examine. Testing the flag first spares other arrays
    // the scan of the arguments.
    if (self.as_array().leaf_pinned && stores_arguments(method) &&
        std::any_of(args.begin(), args.end(), [](const Value& a) { return value_holds_values(a); }))
        note_store_into_array(self.as_array());
    switch (method) {
        case Method::Unknown: return Value::empty();
        case Method::Len: return Value::integer(static_cast<std::int64_t>(n));
        case Method::ToString:
            if (is_json_pretty_marker(arg(args, 0))) return Value::string(value_to_pretty_json(self));
            return Value::string(value_to_json(self));
        case Method::Join: return join(items, arg(args, 0));
        case Method::Push:
            // One argument is appended directly; any other number goes through insert_args, which
            // does nothing when there are none.
            if (args.size() == 1) items.push_back(std::move(args[0]));
            else insert_args(items, n, args, 0);
            return self;
        case Method::Pop: {
            if (n == 0) return Value::empty();
            Value out = std::move(items.back());
            items.pop_back();
            return out;
        }
        case Method::First: return n == 0 ? Value::empty() : items.front();
        case Method::Last: return n == 0 ? Value::empty() : items.back();
        case Method::At: {
            // An index out of range gives the empty value instead of being clamped: with three
            // elements, -1 reads slot 2, while 3 and -4 read nothing.
            auto i = relative_index(int_arg(args, 0, 0), n);
            return i ? items[*i] : Value::empty();
        }
        case Method::Shift: return n == 0 ? Value::empty() : take_at(items, 0);
        case Method::Unshift: insert_args(items, 0, args, 0); return self;
        case Method::Insert:
            // The position is clamped, so with three elements 10 appends and -1 inserts before the
            // last one. Without arguments nothing is inserted.
            insert_args(items, clamped_position(int_arg(args, 0, 0), n), args, 1);
            return self;
        case Method::Reverse: std::reverse(items.begin(), items.end()); return self;
        case Method::Sort: return sort_method(vm, calling_chunk, self, args, pc);
        case Method::Slice: {
            const std::size_t start = clamped_position(int_arg(args, 0, 0), n);
            // The end is exclusive and may be negative: 1 and -1 on four elements copy slots 1 and
            // 2.
            const std::size_t end = args.size() >= 2 ? clamped_position(value_to_int_lossy(args[1]), n) : n;
            return new_array(copy_range(items, start, end));
        }
        case Method::Splice: return splice(items, args);
        case Method::Concat: return concat(items, args);
        case Method::Contains:
            // Without an argument the answer is false, and args[0] is not touched.
            return Value::boolean(!args.empty() &&
                                  std::any_of(items.begin(), items.end(),
                                              [&](const Value& v) { return value_structural_equal(v, args[0]); }));
        case Method::IndexOf: return index_of(items, arg(args, 0), false);
        case Method::LastIndexOf: return index_of(items, arg(args, 0), true);
        case Method::Keys: return keys(n);
        // Copies this list only: arrays among the elements stay shared with the receiver, so a
        // change inside one shows in both.
        case Method::Values: return new_array(ValueItems(items));
        case Method::Clone: return value_deep_copy(self);
        case Method::Entries: return entries(items);
        case Method::Delete: {
            // Negative indices are refused here, and the fallback of -1 makes a call without
            // arguments return false. remove_at reads -1 as the last element, so the same call
            // there removes and returns the last one.
            const std::int64_t i = int_arg(args, 0, -1);
            if (i < 0 || static_cast<std::uint64_t>(i) >= n) return Value::boolean(false);
            take_at(items, static_cast<std::size_t>(i));
            return Value::boolean(true);
        }
        case Method::RemoveAt: {
            auto i = relative_index(int_arg(args, 0, -1), n);
            return i ? take_at(items, *i) : Value::empty();
        }
        case Method::Clear: {
            // Released after the list is already empty.
            ValueItems old = take_items(items);
            return self;
        }
        case Method::IsEmpty: return Value::boolean(n == 0);
        case Method::Unique: return unique(items);
        case Method::Chunk: return chunked(items, int_arg(args, 0, 1));
        case Method::Fill: fill(items, args); return self;
        case Method::Flat: {
            std::int64_t depth = int_arg(args, 0, 1);
            // flatten_into stops at exactly 0, so a negative depth would open arrays at every
            // level instead of none.
            if (depth < 0) depth = 0;
            ValueItems out;
            // Only a first estimate: nested arrays can make the result longer, and empty ones
            // shorter.
            out.reserve(n);
            for (const Value& v : items) flatten_into(out, v, depth);
            return new_array(std::move(out));
        }
        default: return Value::empty();  // the callback methods are handled above
    }
    return Value::empty();
}

}  // namespace qv
