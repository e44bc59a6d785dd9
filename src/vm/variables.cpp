// Where named variables live: the cells of the running function, or the
// Vm's globals by name at a program's top level and for names no cell holds.
#include <string>

#include "vm/vm.h"

namespace qv {
namespace {

std::string quoted_message(std::string_view before, std::string_view name, std::string_view after) {
    std::string m(before);
    m += name;
    m += after;
    return m;
}

// Why `name` cannot be a variable imported by `use`; empty when it can.
std::string_view import_name_problem(std::string_view name) {
    // The first character is held to stricter rules than the rest: `userName` passes, `UserName`
    // and `2x` fail on their first character, `a-b` on a later one.
    if (name.empty()) return "cannot be empty";
    char c = name[0];
    if (c >= 'A' && c <= 'Z') return "cannot start with an uppercase letter";
    if (!(c == '$' || c == '_' || (c >= 'a' && c <= 'z'))) return "must be a lowercase English letter, _ or $";
    for (char d : name.substr(1)) {
        bool ok = (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || (d >= '0' && d <= '9') || d == '_' || d == '$';
        if (!ok) return "can only contain English letters, numbers, _ or $";
    }
    return {};
}

// Writes the cell of an own slot, making the cell (and growing the vector) first.
void write_own_slot(CellVector& cells, std::uint32_t slot, Value value) {
    // The slot is widened before adding 1, so the largest 32-bit slot cannot wrap the new size to
    // 0.
    if (slot >= cells.size()) cells.resize(std::size_t{slot} + 1);
    // An existing cell is written in place because closures may share it; a new cell would cut
    // them off from the change.
    if (cells[slot]) cells[slot]->value = std::move(value);
    else cells[slot] = make_ref<CellObject>(std::move(value));
}

}  // namespace

// `shared` belongs to the caller and is filled on the first call, so functions stored during one
// run all refer to the same chunk.
Ref<Chunk>& Vm::shared_chunk_for(const Chunk& chunk, Ref<Chunk>& shared) {
    if (shared) return shared;
    // Finished chunks are immutable: one that something holds already is
    // shared as it is; a chunk on the stack is copied, once per run.
    if (chunk.ref_count() > 0) shared = Ref<Chunk>(const_cast<Chunk*>(&chunk));
    else shared = chunk_shallow_copy(chunk);
    return shared;
}

VoidResult Vm::store_variable(const Chunk& chunk, CellVector* cells, std::uint32_t slot, Value value,
                              std::uint64_t pc) {
    if (cells) {
        // A local slot is written here even when it has no cell yet. Another slot is written as a
        // cell just when one is there, such as a captured variable; otherwise the name means a
        // global.
        if (chunk.is_local(slot)) {
            write_own_slot(*cells, slot, std::move(value));
            return {};
        }
        if (CellObject* cell = cell_at_slot(cells, slot)) {
            cell->value = std::move(value);
            return {};
        }
    }
    auto name = chunk_symbol_at(chunk, slot, pc);
    if (!name) return fail(std::move(name).error());
    const std::string& n = *name.value();
    if ((!constant_names.empty() && constant_names.contains(n)) || is_reserved_constant_name(n))
        return fail(runtime_error(quoted_message("constant `", n, "` cannot be reassigned"), pc));
    // Assigning to the existing entry keeps its address, which chunks may have remembered.
    if (auto it = globals.find(n); it != globals.end()) it->second = std::move(value);
    else globals.emplace(n, std::move(value));
    return {};
}

VoidResult Vm::store_name(const Chunk& chunk, Ref<Chunk>& shared, CellVector* cells, std::uint32_t slot,
                          Value value, std::uint64_t pc) {
    if (cells) return store_variable(chunk, cells, slot, std::move(value), pc);
    auto name = chunk_symbol_at(chunk, slot, pc);
    if (!name) return fail(std::move(name).error());
    const std::string& n = *name.value();
    if ((!constant_names.empty() && constant_names.contains(n)) || is_reserved_constant_name(n))
        return fail(runtime_error(quoted_message("constant `", n, "` cannot be reassigned"), pc));
    // A LocalFunction carries an index into its chunk's functions, so the chunk is recorded under
    // the name for lookup_global to pair the two again.
    if (value.is(ValueKind::LocalFunction)) {
        Ref<Chunk> handle = shared_chunk_for(chunk, shared);
        if (auto it = defining_chunks.find(n); it != defining_chunks.end()) it->second = std::move(handle);
        else defining_chunks.emplace(n, std::move(handle));
        globals_shape_changed();
    } else if (!defining_chunks.empty()) {
        // A plain value replacing a function must drop the recorded chunk, which would otherwise
        // stay alive and tied to the name. The stamp is renewed just when an entry goes, so
        // ordinary assignments leave remembered slots valid.
        if (auto it = defining_chunks.find(n); it != defining_chunks.end()) {
            defining_chunks.erase(it);
            globals_shape_changed();
        }
    }
    if (auto it = globals.find(n); it != globals.end()) it->second = std::move(value);
    else globals.emplace(n, std::move(value));
    return {};
}

VoidResult Vm::define_global_constant(const Chunk& chunk, Ref<Chunk>& shared, std::uint32_t symbol, Value value,
                                      std::uint64_t pc) {
    auto name = chunk_symbol_at(chunk, symbol, pc);
    if (!name) return fail(std::move(name).error());
    const std::string& n = *name.value();
    // has_global also searches the rendering machines, so a template tag cannot define a constant
    // named like a variable or global it can see.
    if (constant_names.contains(n) || is_reserved_constant_name(n) || has_global(n))
        return fail(runtime_error(quoted_message("constant `", n, "` cannot be defined repeatedly"), pc));
    constant_names.insert(n);
    if (value.is(ValueKind::LocalFunction)) defining_chunks.insert_or_assign(n, shared_chunk_for(chunk, shared));
    else defining_chunks.erase(n);
    // Needed whether or not a function was stored, since constant_names has changed.
    globals_shape_changed();
    globals.insert_or_assign(n, std::move(value));
    return {};
}

VoidResult Vm::define_constant(const Chunk& chunk, Ref<Chunk>& shared, CellVector* cells, std::uint32_t slot,
                               Value value, std::uint64_t pc) {
    auto name = chunk_symbol_at(chunk, slot, pc);
    if (!name) return fail(std::move(name).error());
    if (!cells) return define_global_constant(chunk, shared, slot, std::move(value), pc);
    const std::string& n = *name.value();
    // Inside a function a visible global of the same name is refused as well, so a local constant
    // cannot shadow one.
    if (constant_names.contains(n) || is_reserved_constant_name(n) || has_global(n))
        return fail(runtime_error(quoted_message("constant `", n, "` has been defined in the global scope"), pc));
    // A cell always holds a value here, so an existing cell means the
    // constant was already defined in this activation.
    if (cell_at_slot(cells, slot))
        return fail(runtime_error(quoted_message("constant `", n, "` cannot be defined repeatedly"), pc));
    if (chunk.is_local(slot)) {
        write_own_slot(*cells, slot, std::move(value));
        return {};
    }
    return define_global_constant(chunk, shared, slot, std::move(value), pc);
}

VoidResult Vm::import_variable(const Chunk& chunk, CellVector* cells, std::string_view name, Value value,
                               std::uint64_t pc) {
    if (auto problem = import_name_problem(name); !problem.empty()) {
        std::string m = quoted_message("use import variable `", name, "` ");
        m += problem;
        return fail(runtime_error(std::move(m), pc));
    }
    if (cells) {
        // The import comes with a name, not a slot. A name the chunk's table does not list, or
        // whose slot is neither local nor filled, goes to the globals below, where constants are
        // protected.
        if (auto slot = name_table_lookup(chunk.names, name)) {
            if (chunk.is_local(*slot)) {
                write_own_slot(*cells, *slot, std::move(value));
                return {};
            }
            if (CellObject* cell = cell_at_slot(cells, *slot)) {
                cell->value = std::move(value);
                return {};
            }
        }
    }
    if (constant_names.contains(name) || is_reserved_constant_name(name))
        return fail(runtime_error(quoted_message("constant `", name, "` cannot be reassigned"), pc));
    if (auto it = globals.find(name); it != globals.end()) it->second = std::move(value);
    else globals.emplace(std::string(name), std::move(value));
    return {};
}

VoidResult Vm::destructure(const Chunk& chunk, Ref<Chunk>& shared, CellVector* cells, const Value& source,
                           std::span<const std::uint32_t> slots, std::span<const std::uint32_t> constant_flags,
                           std::uint64_t pc) {
    if (!source.is_array() && !source.is_object())
        return fail(runtime_error("The right side of the destructuring assignment must be array or object", pc));
    for (std::size_t i = 0; i < slots.size(); ++i) {
        // What the source lacks is stored as empty: `[10, 20]` taken into three slots gives 10, 20
        // and empty. Arrays are read by position, objects by the name of the variable being set.
        Value v = Value::empty();
        if (source.is_array()) {
            const auto& items = source.as_array().items;
            if (i < items.size()) v = items[i];
        } else {
            auto name = chunk_symbol_at(chunk, slots[i], pc);
            if (!name) return fail(std::move(name).error());
            if (const Value* field = source.as_object().map.find(*name.value())) v = *field;
        }
        bool constant = i < constant_flags.size() && constant_flags[i] != 0;
        VoidResult r = constant ? define_constant(chunk, shared, cells, slots[i], std::move(v), pc)
                                : store_name(chunk, shared, cells, slots[i], std::move(v), pc);
        // The first failure stops the loop; variables set before it keep their new values.
        if (!r) return r;
    }
    return {};
}

std::optional<Value> Vm::lookup_global(std::string_view name) const {
    const Value* value = peek_global(name);
    if (!value) return std::nullopt;
    if (value->is(ValueKind::LocalFunction)) {
        // fork_for_template copies defining_chunks, so a function found in a rendering machine's
        // globals can still be matched here. The Function holds a reference, which keeps the chunk
        // alive; without an entry the bare LocalFunction is returned.
        if (auto d = defining_chunks.find(name); d != defining_chunks.end())
            return Value::function(Ref<HeapObject>(d->second.get()), value->function_index());
    }
    return *value;
}

const Value* Vm::peek_global(std::string_view name) const {
    // The nearest machine wins, so a tag's own writes hide the parent's value. The pointer leads
    // into a map entry and stays valid when the map grows, but assigning to the global changes
    // what it shows.
    for (const Vm* vm = this; vm; vm = vm->template_parent)
        if (auto it = vm->globals.find(name); it != vm->globals.end()) return &it->second;
    return nullptr;
}

NameMap<Value>::iterator Vm::find_global(std::string_view name) {
    auto it = globals.find(name);
    // A name already here is not fetched again, so a value the tag has written is not overwritten
    // by the parent's.
    if (it != globals.end() || !template_parent) return it;
    const Value* inherited = template_parent->peek_global(name);
    if (!inherited) return globals.end();
    return globals.emplace(std::string(name), *inherited).first;
}

}  // namespace qv
