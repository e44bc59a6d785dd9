/*
 * Fills chunks during compilation, and measures and copies them. The emit functions append to
 * `code` and `spans` in step, while the chunk_make functions first put an operand list into the
 * chunk's pool and return an instruction holding its offset and count, which the caller must then
 * emit into the same chunk. Names are interned to dense indexes that operands and local flags
 * refer to. Size estimates and deep copies descend into the chunks of nested functions.
 */
#include "lang/chunk.h"

#include "lang/value_graph.h"

namespace qv {

namespace {

// Estimates saturate rather than wrap.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    // The builtin stores the wrapped sum in `r` and reports the overflow, so `r` is used only when
    // it is exact; UINT64_MAX + 1 stays UINT64_MAX.
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Returns the position of the first word, taken before the append. An empty list gets the current
// end of the pool. `words` must not view the pool itself, because the insertion may reallocate it.
std::uint32_t add_list(Chunk& chunk, std::span<const std::uint32_t> words) {
    auto offset = static_cast<std::uint32_t>(chunk.operand_lists.size());
    chunk.operand_lists.insert(chunk.operand_lists.end(), words.begin(), words.end());
    return offset;
}

// `count` is the number of items, not of pool words; Chunk::list multiplies it by list_stride to
// get the words back.
Instruction list_instruction(Opcode op, std::uint32_t offset, std::size_t count, std::uint32_t a = 0,
                             std::uint32_t b = 0) {
    return ins::make(op, a, b, offset, static_cast<std::uint32_t>(count));
}

}  // namespace

Ref<Chunk> chunk_new() { return make_ref<Chunk>(); }

// An instruction without a position still takes a span slot, or the spans of later instructions
// would shift against `code`.
std::uint32_t emit_instruction(Chunk& chunk, const Instruction& instruction) {
    chunk.code.push_back(instruction);
    chunk.spans.push_back_absent();
    return static_cast<std::uint32_t>(chunk.code.size() - 1);
}

std::uint32_t emit_instruction_at(Chunk& chunk, const Instruction& instruction, const Span& span) {
    chunk.code.push_back(instruction);
    chunk.spans.push_back_located(span);
    return static_cast<std::uint32_t>(chunk.code.size() - 1);
}

std::uint32_t name_table_intern(NameTable& table, std::string_view name) {
    // The table's hash and comparison are transparent, so the search needs no temporary
    // std::string.
    if (auto it = table.index.find(name); it != table.index.end()) return it->second;
    // Taken before the append, so it is the index the new name gets in `list`. Interning x, y, x
    // answers 0, 1, 0.
    auto position = static_cast<std::uint32_t>(table.list.size());
    table.list.emplace_back(name);
    table.index.emplace(std::string(name), position);
    return position;
}

// Unlike name_table_intern, leaves the table unchanged when the name is missing.
std::optional<std::uint32_t> name_table_lookup(const NameTable& table, std::string_view name) {
    if (auto it = table.index.find(name); it != table.index.end()) return it->second;
    return std::nullopt;
}

void chunk_mark_local(Chunk& chunk, std::uint32_t name_index) {
    // The flags grow only as far as the highest marked name: marking 3 in an empty list gives 0,
    // 0, 0, 1. Widening to size_t before the + 1 keeps the largest 32-bit index from wrapping to
    // 0.
    if (chunk.local_flags.size() <= name_index) chunk.local_flags.resize(std::size_t{name_index} + 1, 0);
    chunk.local_flags[name_index] = 1;
}

// Call this after the last instruction to be jumped over and before emitting the one to land on:
// with 5 instructions in `code`, the target becomes 5, the next to be emitted. `index` must be
// that of an emitted instruction.
void patch_jump(Chunk& chunk, std::size_t index) {
    Instruction& instruction = chunk.code[index];
    if (!opcode_is_jump(instruction.op)) return;
    *instruction.target_slot() = static_cast<std::uint32_t>(chunk.code.size());
}

std::uint64_t chunk_memory_size(const Chunk& chunk) {
    std::uint64_t total = sizeof(Chunk);
    total = add_sat(total, chunk.source_file.size());
    total = add_sat(total, chunk.source_dir.size());
    // Vectors are weighed by capacity, the memory they hold, rather than by size. What a constant
    // refers to beyond its own slot is added further down.
    total = add_sat(total, mul_sat(chunk.constants.capacity(), sizeof(Value)));

    const NameTable& names = chunk.names;
    for (const std::string& name : names.list) total = add_sat(total, name.size());
    total = add_sat(total, mul_sat(names.list.capacity(), sizeof(std::string)));
    // A node-based map: one bucket pointer per bucket plus one node per item.
    using MapNode = std::pair<const std::string, std::uint32_t>;
    total = add_sat(total, mul_sat(names.index.bucket_count(), sizeof(void*)));
    total = add_sat(total, mul_sat(names.index.size(), sizeof(MapNode) + sizeof(void*)));

    total = add_sat(total, mul_sat(chunk.code.capacity(), sizeof(Instruction)));
    total = add_sat(total, mul_sat(chunk.operand_lists.capacity(), sizeof(std::uint32_t)));
    total = add_sat(total, chunk.spans.capacity_bytes());
    total = add_sat(total, mul_sat(chunk.functions.capacity(), sizeof(FunctionProto)));
    total = add_sat(total, chunk.local_flags.capacity());

    for (const Value& constant : chunk.constants) {
        // Fresh sets for each constant: what was visited for one is not remembered for the next.
        VisitedSets visited = visited_sets_new();
        total = add_sat(total, value_estimated_bytes(constant, visited));
    }
    // A file name is counted once for each located span that carries it.
    for (const Span& span : chunk.spans.located()) total = add_sat(total, span.file.str().size());
    for (const FunctionProto& function : chunk.functions) {
        total = add_sat(total, sizeof(FunctionProto));
        total = add_sat(total, function.name.size());
        total = add_sat(total, mul_sat(function.params.capacity(), sizeof(ParamProto)));
        // Recurses once per level of function nesting. A chunk that two prototypes share is
        // counted for both.
        if (function.chunk) total = add_sat(total, chunk_memory_size(*function.chunk));
    }
    return total;
}

// Function and Closure values weigh their chunk through this hook.
std::uint64_t chunk_estimated_bytes(const HeapObject& chunk) { return chunk_memory_size(as_chunk(chunk)); }

// Everything but the function table.
static Ref<Chunk> chunk_copy_own_parts(const Chunk& chunk) {
    // Fields are copied one by one, so a new field of Chunk must be added here too. runtime_memo
    // is left out and stays null in the copy.
    Ref<Chunk> copy = chunk_new();
    copy->source_file = chunk.source_file;
    copy->source_dir = chunk.source_dir;
    copy->constants = chunk.constants;
    copy->names = chunk.names;
    copy->code = chunk.code;
    copy->spans = chunk.spans;
    copy->local_flags = chunk.local_flags;
    copy->register_count = chunk.register_count;
    copy->operand_lists = chunk.operand_lists;
    return copy;
}

Ref<Chunk> chunk_shallow_copy(const Chunk& chunk) {
    Ref<Chunk> copy = chunk_copy_own_parts(chunk);
    // Copying a prototype copies its Ref, so both chunks point to the same nested chunks.
    copy->functions = chunk.functions;
    return copy;
}

Ref<Chunk> chunk_clone(const Chunk& chunk) {
    Ref<Chunk> copy = chunk_copy_own_parts(chunk);
    copy->functions.reserve(chunk.functions.size());
    for (const FunctionProto& function : chunk.functions) {
        FunctionProto& f = copy->functions.emplace_back();
        f.name = function.name;
        f.params = function.params;
        // Each prototype gets its own clone, even where two shared one chunk before; a null chunk
        // stays null.
        if (function.chunk) f.chunk = chunk_clone(*function.chunk);
    }
    return copy;
}

Instruction chunk_make_destructure(Chunk& chunk, std::span<const std::uint32_t> names,
                                   std::span<const std::uint8_t> is_constant, std::uint32_t src) {
    // Names first, then one flag per name. With the pool at 10, names {4, 7} and flags {1} append
    // 4, 7, 1, 0 and give offset 10, count 2. Missing flags read as 0 and surplus ones are
    // ignored.
    auto offset = add_list(chunk, names);
    for (std::size_t i = 0; i < names.size(); ++i)
        chunk.operand_lists.push_back(i < is_constant.size() ? is_constant[i] : 0);
    return list_instruction(Opcode::Destructure, offset, names.size(), src);
}

Instruction chunk_make_array(Chunk& chunk, std::span<const std::uint32_t> items, std::uint32_t dst) {
    return list_instruction(Opcode::MakeArray, add_list(chunk, items), items.size(), dst);
}

Instruction chunk_make_object(Chunk& chunk, std::span<const ObjectEntryOperand> entries, std::uint32_t dst) {
    // Entries (2, 5) and (3, 6) append 2, 5, 3, 6 with count 2, matching the stride of 2 in
    // list_stride.
    auto offset = static_cast<std::uint32_t>(chunk.operand_lists.size());
    for (const auto& e : entries) {
        chunk.operand_lists.push_back(e.key);
        chunk.operand_lists.push_back(e.value);
    }
    return list_instruction(Opcode::MakeObject, offset, entries.size(), dst);
}

Instruction chunk_make_class(Chunk& chunk, std::span<const ClassMemberOperand> members, std::uint32_t dst,
                             std::uint32_t class_name) {
    // Three words per member in the order Chunk::list documents; changing it means changing
    // list_stride and the readers of the list as well.
    auto offset = static_cast<std::uint32_t>(chunk.operand_lists.size());
    for (const auto& m : members) {
        chunk.operand_lists.push_back(m.name);
        chunk.operand_lists.push_back(m.value);
        chunk.operand_lists.push_back(m.is_public);
    }
    return list_instruction(Opcode::MakeClass, offset, members.size(), dst, class_name);
}

// Only the names go to the pool; `iter` and `exit` travel in the instruction itself.
Instruction chunk_make_iter_next_destructure(Chunk& chunk, std::span<const std::uint32_t> names,
                                             std::uint32_t iter, std::uint32_t exit) {
    return list_instruction(Opcode::IterNextDestructure, add_list(chunk, names), names.size(), iter, exit);
}

Instruction chunk_make_use(Chunk& chunk, std::span<const std::uint32_t> names, std::uint32_t src) {
    return list_instruction(Opcode::Use, add_list(chunk, names), names.size(), src);
}

// A call without arguments adds no words and carries count 0, so its offset is never read through.
Instruction chunk_make_call(Chunk& chunk, std::span<const std::uint32_t> args, std::uint32_t dst,
                            std::uint32_t callee) {
    return list_instruction(Opcode::Call, add_list(chunk, args), args.size(), dst, callee);
}

}  // namespace qv
