/*
 * Turns script values and compiled chunks into plain data that shares no objects with the source,
 * and builds new values and chunks from that data. Copying is one recursive walk whose
 * SnapshotState carries the budgets and the containers on the current path; the first failure ends
 * the whole copy. Chunk copying uses the same walk for constants and parameter defaults, each with
 * a fresh state, and calls itself for nested functions. Restoring mirrors the structure and checks
 * no limits, since they were applied when the copy was made.
 */
#include "runtime/value_snapshot.h"

#include <unordered_set>

#include "lang/compiler.h"

namespace qv {
namespace {

// Stops at the largest value instead of wrapping, so a huge size cannot slip under a limit.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Lives for the copy of one top-level value. The counts only grow, while the two sets shrink again
// as containers are left.
struct SnapshotState {
    std::unordered_set<const void*> arrays;  // on the current path, by identity
    std::unordered_set<const void*> objects;
    std::uint64_t values = 0;
    std::uint64_t text_bytes = 0;
    bool allow_regex = false;  // a compiled function's constants and defaults
};

// Called before the bytes are copied, so oversized data is refused without being duplicated. A
// total exactly at the limit still passes.
Result<void> snapshot_text_budget(SnapshotState& state, std::uint64_t bytes) {
    state.text_bytes = add_saturating(state.text_bytes, bytes);
    if (state.text_bytes > kSnapshotMaxTextBytes)
        return fail("Task snapshot string data exceeds " + std::to_string(kSnapshotMaxTextBytes) + " bytes");
    return {};
}

// Takes `identity` off the path set when the copy of its container ends.
class PathEntry {
public:
    // Marks a container as being copied. Only a container inside itself is refused: an array that
    // holds the same inner array twice is accepted, as the first copy has left the set before the
    // second begins.
    PathEntry(std::unordered_set<const void*>& set, const void* identity) : set_(set), identity_(identity) {
        set_.insert(identity_);
    }
    // Runs on the error returns too, so the set matches the path however the copy ends.
    ~PathEntry() { set_.erase(identity_); }
    PathEntry(const PathEntry&) = delete;
    PathEntry& operator=(const PathEntry&) = delete;

private:
    std::unordered_set<const void*>& set_;
    const void* identity_;
};

Result<ValueSnapshot> task_snapshot(const Value& value, std::uint64_t depth, SnapshotState& state) {
    // The top value has depth 0, so in [[1]] the number is at depth 2. Values exactly at the limit
    // are still copied.
    if (depth > kSnapshotMaxDepth)
        return fail("The task snapshot recursion depth exceeds " + std::to_string(kSnapshotMaxDepth));
    // Containers count as well: [1, 2] uses three values. An array reached twice is counted and
    // copied twice.
    state.values = add_saturating(state.values, 1);
    if (state.values > kSnapshotMaxValues)
        return fail("The number of task snapshot values exceeds " + std::to_string(kSnapshotMaxValues));

    ValueSnapshot out;
    switch (value.kind()) {
        case ValueKind::Null: out.data.emplace<ValueSnapshot::Null>(); return out;
        case ValueKind::Empty: out.data.emplace<ValueSnapshot::Empty>(); return out;
        case ValueKind::Int: out.data.emplace<std::int64_t>(value.as_int()); return out;
        case ValueKind::Float: out.data.emplace<double>(value.as_float()); return out;
        case ValueKind::Bool: out.data.emplace<bool>(value.as_bool()); return out;
        case ValueKind::String:
            if (auto budget = snapshot_text_budget(state, value.text().size()); !budget) return fail(budget.error());
            out.data.emplace<std::string>(value.text());
            return out;
        case ValueKind::Bytes: {
            const auto& data = value.as_bytes().data;
            if (auto budget = snapshot_text_budget(state, data.size()); !budget) return fail(budget.error());
            out.data.emplace<ValueSnapshot::Bytes>().data = data;
            return out;
        }
        case ValueKind::Array: {
            if (state.arrays.contains(value.identity()))
                return fail("Task snapshots do not support circular array references");
            // Must come after the test above, which would otherwise find the array's own mark and
            // refuse every array.
            PathEntry on_path(state.arrays, value.identity());
            const auto& items = value.as_array().items;
            auto& copy = out.data.emplace<ValueSnapshot::Array>().items;
            copy.reserve(items.size());
            // Indexed: a nested snapshot never changes the array, but keeps
            // no iterator across calls either.
            for (std::size_t i = 0; i < items.size(); ++i) {
                auto item = task_snapshot(items[i], depth + 1, state);
                // Passes the error of the nested value on unchanged; the partial copy is dropped.
                if (!item) return item;
                copy.push_back(std::move(item.value()));
            }
            return out;
        }
        case ValueKind::Object: {
            if (state.objects.contains(value.identity()))
                return fail("Task snapshots do not support circular object references");
            PathEntry on_path(state.objects, value.identity());
            const ObjectMap& map = value.as_object().map;
            auto& copy = out.data.emplace<ValueSnapshot::Object>().entries;
            copy.reserve(map.size());
            for (std::size_t i = 0; i < map.size(); ++i) {
                std::string_view key = map.key_at(i)->view();
                // Keys use up the text budget but not the value count: {"ab": "cde"} takes 5 bytes
                // and two values.
                if (auto budget = snapshot_text_budget(state, key.size()); !budget) return fail(budget.error());
                auto item = task_snapshot(map.value_at(i), depth + 1, state);
                if (!item) return item;
                copy.emplace_back(std::string(key), std::move(item.value()));
            }
            return out;
        }
        case ValueKind::Regex:
            // A regex is accepted only as part of compiled code. As a task's argument or result it
            // falls through to the error for unsupported types.
            if (state.allow_regex) {
                const RegexObject& regex = value.as_regex();
                out.data = ValueSnapshot::Regex{std::string(regex.pattern->view()),
                                                std::string(regex.flags->view())};
                return out;
            }
            break;
        default: break;
    }
    return fail("Task snapshots do not support values of type `" + std::string(value_type_name(value)) + "`");
}

// A new state for each constant or default, so the limits apply to each one alone and not to the
// chunk as a whole.
Result<ValueSnapshot> snapshot_chunk_value(const Value& value) {
    SnapshotState state;
    state.allow_regex = true;
    return task_snapshot(value, 0, state);
}

Value restore_regex(const ValueSnapshot::Regex& regex) {
    // It compiled where the literal was written; should the engine refuse
    // it now, the value still stands and matches nothing.
    auto compiled = compile_regex(regex.pattern, regex.flags);
    return Value::regex(make_ref<RegexObject>(StringObject::make(regex.pattern), StringObject::make(regex.flags),
                                              compiled ? std::move(compiled.value()) : nullptr));
}

}  // namespace

// Leaves regexes disallowed and starts with empty budgets, so separate calls do not add up.
Result<ValueSnapshot> task_snapshot_value(const Value& value) {
    SnapshotState state;
    return task_snapshot(value, 0, state);
}

// Picks the overload that matches the stored alternative and recurses for containers. The snapshot
// is only read, so it can be restored repeatedly, each time into new containers. An array that was
// shared in the source comes back as separate arrays.
Value task_snapshot_restore(const ValueSnapshot& snapshot) {
    struct Restore {
        Value operator()(const ValueSnapshot::Null&) const { return Value::null(); }
        Value operator()(const ValueSnapshot::Empty&) const { return Value::empty(); }
        Value operator()(std::int64_t i) const { return Value::integer(i); }
        Value operator()(double f) const { return Value::number(f); }
        Value operator()(bool b) const { return Value::boolean(b); }
        Value operator()(const std::string& s) const { return Value::string(s); }
        Value operator()(const ValueSnapshot::Bytes& b) const { return Value::bytes(make_ref<BytesObject>(b.data)); }
        Value operator()(const ValueSnapshot::Array& a) const {
            Value out = Value::new_array();
            ValueItems& items = out.as_array().items;
            items.reserve(a.items.size());
            for (const ValueSnapshot& s : a.items) items.push_back(task_snapshot_restore(s));
            return out;
        }
        Value operator()(const ValueSnapshot::Object& o) const {
            ObjectMap map;
            map.reserve(o.entries.size());
            // Entries are set in the order in which they were copied.
            for (const auto& [key, item] : o.entries) map.set(std::string_view(key), task_snapshot_restore(item));
            return Value::object(make_ref<MapObject>(std::move(map)));
        }
        Value operator()(const ValueSnapshot::Regex& r) const { return restore_regex(r); }
    };
    return std::visit(Restore{}, snapshot.data);
}

// Keeps the order, so each value stays at the index of its snapshot.
std::vector<Value> task_snapshot_restore_list(const std::vector<ValueSnapshot>& snapshots) {
    std::vector<Value> values;
    values.reserve(snapshots.size());
    for (const ValueSnapshot& s : snapshots) values.push_back(task_snapshot_restore(s));
    return values;
}

// Copies constants and functions first, as these can fail, and then the fields that are plain
// copies. An unsupported constant anywhere in a nested function makes the whole chunk fail.
Result<ChunkSnapshot> task_snapshot_chunk(const Chunk& chunk) {
    ChunkSnapshot out;
    out.constants.reserve(chunk.constants.size());
    for (const Value& constant : chunk.constants) {
        auto s = snapshot_chunk_value(constant);
        if (!s) return fail("Task function bytecode constants cannot be snapshotted: " + s.error());
        out.constants.push_back(std::move(s.value()));
    }
    out.functions.reserve(chunk.functions.size());
    for (const FunctionProto& function : chunk.functions) {
        // The reference stays valid while it is filled, because a nested call appends to its own
        // snapshot and not to this list.
        FunctionSnapshot& f = out.functions.emplace_back();
        f.name = function.name;
        f.params.reserve(function.params.size());
        for (const ParamProto& param : function.params) {
            ParamSnapshot& p = f.params.emplace_back();
            p.name = param.name;
            // Without a default the field stays absent, which is different from a default of null.
            if (!param.default_value) continue;
            auto s = snapshot_chunk_value(*param.default_value);
            if (!s) return fail("Task function parameter defaults cannot be snapshotted: " + s.error());
            p.default_value = std::move(s.value());
        }
        if (!function.chunk) continue;
        auto nested = task_snapshot_chunk(*function.chunk);
        // Passed on as it is, since the nested call has already put its explanation in front.
        if (!nested) return fail(std::move(nested).error());
        f.chunk = std::make_unique<ChunkSnapshot>(std::move(nested.value()));
    }
    out.source_file = chunk.source_file;
    out.source_dir = chunk.source_dir;
    // Only the list of names is taken; restoring builds the table again from it.
    out.names = chunk.names.list;
    out.code = chunk.code;
    out.spans = chunk.spans;
    out.local_flags = chunk.local_flags;
    out.register_count = chunk.register_count;
    out.operand_lists = chunk.operand_lists;
    return out;
}

// Builds a new chunk with its own constants and nested chunks, so two restores of one snapshot
// share no containers.
Ref<Chunk> task_snapshot_chunk_restore(const ChunkSnapshot& snapshot) {
    Ref<Chunk> chunk = chunk_new();
    chunk->source_file = snapshot.source_file;
    chunk->source_dir = snapshot.source_dir;
    chunk->constants = task_snapshot_restore_list(snapshot.constants);
    // Interned in list order, which refills the new table in the sequence the source had.
    for (const std::string& name : snapshot.names) name_table_intern(chunk->names, name);
    chunk->code = snapshot.code;
    chunk->spans = snapshot.spans;
    chunk->functions.reserve(snapshot.functions.size());
    for (const FunctionSnapshot& function : snapshot.functions) {
        FunctionProto& f = chunk->functions.emplace_back();
        f.name = function.name;
        f.params.reserve(function.params.size());
        for (const ParamSnapshot& param : function.params) {
            ParamProto& p = f.params.emplace_back();
            p.name = param.name;
            if (param.default_value) p.default_value = task_snapshot_restore(*param.default_value);
        }
        // A function copied without a chunk is restored without one.
        if (function.chunk) f.chunk = task_snapshot_chunk_restore(*function.chunk);
    }
    chunk->local_flags = snapshot.local_flags;
    chunk->register_count = snapshot.register_count;
    chunk->operand_lists = snapshot.operand_lists;
    return chunk;
}

}  // namespace qv
